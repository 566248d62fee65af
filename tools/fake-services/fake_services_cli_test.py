#!/usr/bin/env python3
"""The fake-services program seen by an independent client: Python's own TLS,
HTTP, PKCE and JWT handling against the stand-ins on loopback; replies
scripted on standard input and the requests written to --requests."""
import base64
import hashlib
import http.client
import json
import os
import secrets
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse


def main(binary, fixtures):
    with tempfile.TemporaryDirectory() as tmp:
        ca = os.path.join(tmp, "ca.pem")
        folder = os.path.join(tmp, "requests")
        services_file = os.path.join(tmp, "services.json")
        proc = subprocess.Popen([binary, "--ports", "0,0,0,0,0", "--ca-out", ca, "--fixtures", fixtures,
                                 "--requests", folder, "--services-file", services_file],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            urls = {}
            while len(urls) < 5:
                line = proc.stdout.readline()
                assert line, "fake-services ended early"
                _, name, _, url = line.split()
                urls[name] = urllib.parse.urlsplit(url)
            ctx = check_services_file(services_file, urls, ca)
            check(urls, ctx)
            check_scripted(urls, ctx, proc)
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=10) == 0
        check_written(folder)


def check_services_file(path, urls, ca):
    """The file written once the services listen names them and their CA;
    the CA is trusted from there."""
    with open(path) as f:
        named = json.load(f)
    assert set(named) == {"auth", "user", "member", "simdata", "updates", "ca"}, named
    for name, url in urls.items():
        assert named[name] == url.geturl() and url.port not in (0, 47801), (name, named[name], url.geturl())
    assert named["ca"] == os.path.abspath(ca), named["ca"]
    assert os.stat(path).st_mode & 0o022 == 0, oct(os.stat(path).st_mode)
    leftovers = [n for n in os.listdir(os.path.dirname(path)) if n.endswith(".tmp")]
    assert leftovers == [], leftovers
    return ssl.create_default_context(cafile=named["ca"])


def request(ctx, url, method, path, body=None, headers=None):
    conn = http.client.HTTPSConnection(url.hostname, url.port, context=ctx, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp, data


def check(urls, ctx):
    auth, user, updates = urls["auth"], urls["user"], urls["updates"]
    verifier = secrets.token_urlsafe(96)[:128]
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect = "http://127.0.0.1:9/callback"
    query = urllib.parse.urlencode(sorted({
        "client_id": "kivo-desktop", "code_challenge": challenge, "code_challenge_method": "S256",
        "redirect_uri": redirect, "response_type": "code", "state": "st"}.items()))
    resp, _ = request(ctx, auth, "GET", "/auth/oauth/authorize?" + query)
    assert resp.status == 302, resp.status
    location = urllib.parse.urlsplit(resp.getheader("Location"))
    back = urllib.parse.parse_qs(location.query)
    assert location.path == "/callback" and back["state"] == ["st"], location

    form = {"client_id": "kivo-desktop", "code": back["code"][0], "grant_type": "authorization_code",
            "redirect_uri": redirect}
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    bad = dict(form, code_verifier=verifier[:-1] + ("a" if verifier[-1] != "a" else "b"))
    resp, data = request(ctx, auth, "POST", "/auth/oauth/token", urllib.parse.urlencode(bad), headers)
    assert resp.status == 400 and json.loads(data) == {"error": "invalid_grant"}, (resp.status, data)

    # A code is good for one exchange only, even after a wrong verifier.
    resp, _ = request(ctx, auth, "POST", "/auth/oauth/token",
                      urllib.parse.urlencode(dict(form, code_verifier=verifier)), headers)
    assert resp.status == 400

    resp, _ = request(ctx, auth, "GET", "/auth/oauth/authorize?" + query)
    form["code"] = urllib.parse.parse_qs(urllib.parse.urlsplit(resp.getheader("Location")).query)["code"][0]
    resp, data = request(ctx, auth, "POST", "/auth/oauth/token",
                         urllib.parse.urlencode(dict(form, code_verifier=verifier)), headers)
    assert resp.status == 200, (resp.status, data)
    tokens = json.loads(data)
    assert all(isinstance(tokens[k], str) for k in
               ("localId", "email", "displayName", "photoUrl", "idToken", "refreshToken", "expiresIn"))
    payload = tokens["idToken"].split(".")[1]
    claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    assert claims["iss"] == f"https://127.0.0.1:{auth.port}" and claims["exp"] > claims["iat"], claims

    resp, data = request(ctx, user, "GET", "/account/is-admin", headers={"Authorization": tokens["idToken"]})
    assert resp.status == 200 and json.loads(data) == {"isAdmin": False}, (resp.status, data)
    resp, _ = request(ctx, user, "GET", "/account/is-admin", headers={"Authorization": "Bearer " + tokens["idToken"]})
    assert resp.status == 401

    refresh = json.dumps({"refreshToken": tokens["refreshToken"]})
    json_headers = {"Content-Type": "application/json"}
    resp, data = request(ctx, auth, "POST", "/auth/refresh-token", refresh, json_headers)
    assert resp.status == 200 and json.loads(data)["idToken"] != tokens["idToken"]
    resp, _ = request(ctx, auth, "POST", "/auth/logout", refresh, json_headers)
    assert resp.status == 200
    resp, _ = request(ctx, auth, "POST", "/auth/refresh-token", refresh, json_headers)
    assert resp.status == 400

    resp, data = request(ctx, updates, "GET", "/projects/kivo-desktop-app/latest-versions")
    assert resp.status == 200 and "latestVersion" in json.loads(data)
    resp, _ = request(ctx, updates, "GET", "/projects/kivo-desktop-app/../../../etc/passwd")
    assert resp.status == 404


def command(proc, text):
    proc.stdin.write(text + "\n")
    proc.stdin.flush()
    return proc.stdout.readline().rstrip("\n")


def check_scripted(urls, ctx, proc):
    member = urls["member"]
    path = "member/telemetry/v2/upload"
    assert command(proc, f"reply member {path} 503 Retry-After=7 X-Note=a=b") == f"ok reply member {path} 503 Retry-After=7 X-Note=a=b"
    assert command(proc, f"reply member {path} 429") == f"ok reply member {path} 429"
    for bad in ("reply nowhere x 503", f"reply member {path} 5x3", f"reply member {path} 503 =x", "hold member x"):
        assert command(proc, bad).startswith("error "), bad
    answers = []
    for body in (b"\x00first", b"second", b"third"):
        resp, _ = request(ctx, member, "POST", "/" + path + "?n=1", body, {"Content-Type": "application/octet-stream"})
        answers.append((resp.status, resp.getheader("Retry-After"), resp.getheader("X-Note")))
    # Scripted replies in order, then the fixture's answer.
    assert answers == [(503, "7", "a=b"), (429, None, None), (200, None, None)], answers


def check_written(folder):
    names = sorted(os.listdir(folder))
    assert names == [f"{i:06}.json" for i in range(1, len(names) + 1)], names
    written = [json.load(open(os.path.join(folder, name))) for name in names]
    uploads = [w for w in written if w["path"] == "member/telemetry/v2/upload"]
    assert [base64.b64decode(w["body"]) for w in uploads] == [b"\x00first", b"second", b"third"], uploads
    first = uploads[0]
    assert (first["service"], first["method"], first["target"], first["query"]) == (
        "member", "POST", "/member/telemetry/v2/upload?n=1", "n=1"), first
    assert ["Content-Type", "application/octet-stream"] in first["headers"], first["headers"]
    assert written[0]["service"] == "auth" and written[0]["path"] == "auth/oauth/authorize", written[0]
    seen = [w["seenMs"] for w in written]
    assert seen == sorted(seen) and abs(seen[-1] / 1000 - time.time()) < 600, seen


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
    print("fake-services: all checks passed")
