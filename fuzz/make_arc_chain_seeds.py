#!/usr/bin/python3
"""Writes seed inputs of arc_chain_fuzz: messages with ARC chains sealed by
dkimpy (an independent ARC implementation) with the target's fixed key, so
the fuzzer starts from chains that validate.

Usage: fuzz/make_arc_chain_seeds.py OUTDIR
Each seed is one byte choosing the new AMS's h= list, then the message.
"""

import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import arc_oracle  # noqa: E402


def fixed_key_pem(directory):
    """The target's key, converted to the PKCS#1 form dkimpy reads."""
    with open(os.path.join(HERE, "arc_chain_fuzz.cpp"), encoding="ascii") as f:
        source = f.read()
    block = re.search(r'"(-----BEGIN PRIVATE KEY-----.*?-----END PRIVATE KEY-----)\\n"',
                      source, re.DOTALL).group(1)
    lines = re.findall(r'([A-Za-z0-9+/=\- ]+)\\n', block + "\\n")
    pkcs8 = os.path.join(directory, "key8.pem")
    with open(pkcs8, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    pkcs1 = os.path.join(directory, "key1.pem")
    subprocess.run(["openssl", "rsa", "-in", pkcs8, "-traditional", "-out", pkcs1],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return pkcs1


def chain(pem, hops, headers, body):
    message = headers + b"\r\n" + body
    for k, (canon, cv) in enumerate(hops, start=1):
        srv_id = b"hop%d.example" % k
        message = arc_oracle.add_auth_results(message, srv_id, cv)
        message = arc_oracle.arc_seal(message, pem, b"fuzz", b"example.org", srv_id, canon)
    return message


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    headers = arc_oracle.BASE_HEADERS
    body = arc_oracle.BASE_BODY
    cases = [
        (0, [], headers, body),
        (1, [], b"From: a@example.org\r\nSubject: x\r\n", b""),
        (0, [(b"relaxed/relaxed", None)], headers, body),
        (1, [(b"simple/simple", None)], headers, body),
        (2, [(b"relaxed/simple", None)], headers, b"one line without an end"),
        (0, [(b"simple/relaxed", None), (b"relaxed/relaxed", b"pass")], headers, body),
        (0, [(b"relaxed/relaxed", None), (b"simple/simple", b"pass"),
             (b"relaxed/relaxed", b"pass")], headers, body),
        (1, [(b"relaxed/relaxed", None), (b"relaxed/relaxed", b"fail")], headers, body),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        pem = fixed_key_pem(tmp)
        for selector, hops, h, b in cases:
            data = bytes([selector]) + chain(pem, hops, h, b)
            name = hashlib.sha1(data).hexdigest()
            with open(os.path.join(outdir, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
