"""Recomputes the SigV4 signature of recorded S3 requests with botocore and compares.

Input: a JSON file {"access_key","secret_key","session_token","region","base",
"requests":[{"method","path","raw_path","query":[[k,v]...],"headers":{...},"body_hex"}]}.
Prints "ok N" when every signature matches, else one line per mismatch and exits 1.
"""
import base64
import binascii
import hashlib
import json
import sys
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main(path):
    spec = json.load(open(path, encoding="utf-8"))
    creds = Credentials(spec["access_key"], spec["secret_key"], spec["session_token"] or None)
    bad = 0
    for r in spec["requests"]:
        headers = {k.lower(): v for k, v in r["headers"].items()}
        auth = headers["authorization"]
        signed = auth.split("SignedHeaders=")[1].split(",")[0].split(";")
        want_sig = auth.split("Signature=")[1]
        # The path as botocore would encode the key itself.
        expected_path = quote(r["path"], safe="/~")
        if expected_path != r["raw_path"]:
            print("path encoding differs: sent %r, botocore %r" % (r["raw_path"], expected_path))
            bad += 1
        body = binascii.unhexlify(r["body_hex"])
        if headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            print("payload hash differs for %s %s" % (r["method"], r["path"]))
            bad += 1
        if r["method"] == "PUT":
            md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
            if headers.get("content-md5") != md5:
                print("Content-MD5 wrong for %s: %r, want %r" % (r["path"], headers.get("content-md5"), md5))
                bad += 1
        req = AWSRequest(method=r["method"], url=spec["base"] + expected_path,
                         params=[(k, v) for k, v in r["query"]] or None, data=body)
        for name in signed:
            if name != "host":
                req.headers[name] = headers[name]
        req.context["timestamp"] = headers["x-amz-date"]
        signer = S3SigV4Auth(creds, "s3", spec["region"])
        canonical = signer.canonical_request(req)
        sig = signer.signature(signer.string_to_sign(req, canonical), req)
        if sig != want_sig:
            print("signature differs for %s %s\ncanonical request:\n%s" % (r["method"], r["path"], canonical))
            bad += 1
    if bad:
        sys.exit(1)
    print("ok %d" % len(spec["requests"]))


if __name__ == "__main__":
    main(sys.argv[1])
