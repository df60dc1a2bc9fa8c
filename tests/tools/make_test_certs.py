#!/usr/bin/env python3
"""Makes a throw-away test CA and server certificates signed by it, with the openssl command.

    make_test_certs.py ca OUTDIR
        OUTDIR/ca.pem, OUTDIR/ca.key
    make_test_certs.py server OUTDIR NAME HOST...
        OUTDIR/NAME.pem, OUTDIR/NAME.key for the given host names and IP addresses (signed by OUTDIR/ca.*)

Keys are P-256 and certificates last two days: they live only as long as one test run.
"""
import ipaddress
import os
import secrets
import subprocess
import sys
import tempfile


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_key(path):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)


def make_ca(outdir):
    key = os.path.join(outdir, "ca.key")
    make_key(key)
    openssl("req", "-x509", "-new", "-key", key, "-sha256", "-days", "2",
            "-subj", "/CN=Velk Ithra test CA " + secrets.token_hex(4),
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", os.path.join(outdir, "ca.pem"))


def subject_alt_names(hosts):
    names = []
    for host in hosts:
        try:
            ipaddress.ip_address(host)
            names.append("IP:" + host)
        except ValueError:
            names.append("DNS:" + host)
    return ",".join(names)


def make_server(outdir, name, hosts):
    if not hosts:
        raise SystemExit("a server certificate needs at least one host")
    key = os.path.join(outdir, name + ".key")
    make_key(key)
    with tempfile.TemporaryDirectory() as work:
        csr = os.path.join(work, "server.csr")
        ext = os.path.join(work, "server.ext")
        openssl("req", "-new", "-key", key, "-subj", "/CN=" + hosts[0], "-out", csr)
        with open(ext, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n"
                    "subjectAltName=" + subject_alt_names(hosts) + "\n")
        openssl("x509", "-req", "-in", csr, "-CA", os.path.join(outdir, "ca.pem"),
                "-CAkey", os.path.join(outdir, "ca.key"), "-set_serial", str(secrets.randbits(63)),
                "-sha256", "-days", "2", "-extfile", ext, "-out", os.path.join(outdir, name + ".pem"))


def main(argv):
    if len(argv) >= 2 and argv[0] == "ca":
        make_ca(argv[1])
    elif len(argv) >= 4 and argv[0] == "server":
        make_server(argv[1], argv[2], argv[3:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except subprocess.CalledProcessError as e:
        sys.stderr.write(e.stderr.decode(errors="replace"))
        sys.exit(1)
