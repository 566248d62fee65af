#!/usr/bin/env python3
"""The fake-services program seen by an independent client: Python's own TLS,
HTTP, PKCE and JWT handling against the stand-ins on loopback."""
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
import urllib.parse


def main(binary, fixtures):
    with tempfile.TemporaryDirectory() as tmp:
        ca = os.path.join(tmp, "ca.pem")
        proc = subprocess.Popen([binary, "--ports", "0,0,0,0,0", "--ca-out", ca, "--fixtures", fixtures],
                                stdout=subprocess.PIPE, text=True)
        try:
            urls = {}
            while len(urls) < 5:
                line = proc.stdout.readline()
                assert line, "fake-services ended early"
                _, name, _, url = line.split()
                urls[name] = urllib.parse.urlsplit(url)
            check(urls, ssl.create_default_context(cafile=ca))
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=10) == 0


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


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
    print("fake-services: all checks passed")
