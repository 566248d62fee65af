"""The environment a test starts the built host in: a private display,
sanitizer reports written to files (the host's standard error is the null
device), and the suppressions for what the toolkit and browser engine keep or
do outside the host's own code."""

import glob
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def chosen_engine(env=None):
    """The engine the host runs on with this environment: the one
    KIVO_OVERLAY_ENGINE names, else WebKit where a GPU has a render node this
    user may open and Qt WebEngine where none has."""
    named = (os.environ if env is None else env).get("KIVO_OVERLAY_ENGINE")
    if named in ("qt", "webkit"):
        return named
    nodes = glob.glob("/dev/dri/renderD*")
    return "webkit" if any(os.access(n, os.R_OK | os.W_OK) for n in nodes) else "qt"


def host_env(display, reports, base=None, leaks=None):
    """base: the environment to add to (this process's by default); leaks: a
    leak suppressions file in place of the host's own."""
    env = dict(os.environ if base is None else base)
    if display:
        env["DISPLAY"] = display
    env.pop("WAYLAND_DISPLAY", None)
    report = "log_path=" + os.path.join(reports, "report")
    # Qt WebEngine, built without the sanitizer, frees some of its own objects
    # by a base without a virtual destructor's size: only runs on it go
    # without that check.
    mismatch = ["new_delete_type_mismatch=0"] if chosen_engine(env) == "qt" else []
    extra = {
        "ASAN_OPTIONS": [report] + mismatch,
        "UBSAN_OPTIONS": [report, "suppressions=" + os.path.join(HERE, "ubsan.supp")],
        "LSAN_OPTIONS": [report, "print_suppressions=0", "suppressions=" + (leaks or os.path.join(HERE, "lsan.supp"))],
        "TSAN_OPTIONS": [report],
    }
    for name, parts in extra.items():
        env[name] = ":".join(p for p in [env.get(name, "")] + parts if p)
    return env


def sanitizer_reports(reports):
    texts = []
    for path in sorted(glob.glob(os.path.join(reports, "report*"))):
        with open(path, "rb") as f:
            texts.append(path + ":\n" + f.read(8000).decode(errors="replace"))
        os.remove(path)
    return texts



def process_tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        tree.append(todo.pop())
        todo += children.get(tree[-1], [])
    return tree


def listening_ports(pid):
    """The TCP sockets that listen, held by the process or one below it, each
    read in its own network namespace: (address, port), the address as the
    kernel's table writes it."""
    found = set()
    for member in process_tree(pid):
        try:
            sockets = {os.readlink("/proc/%d/fd/%s" % (member, fd)) for fd in os.listdir("/proc/%d/fd" % member)}
            for table in ("tcp", "tcp6"):
                with open("/proc/%d/net/%s" % (member, table)) as f:
                    for fields in (row.split() for row in f.read().splitlines()[1:]):
                        if fields[3] == "0A" and "socket:[%s]" % fields[9] in sockets:
                            address, port = fields[1].rsplit(":", 1)
                            found.add((address, int(port, 16)))
        except OSError:
            continue  # it ended meanwhile
    return found
