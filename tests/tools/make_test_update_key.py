#!/usr/bin/env python3
"""Makes the update-signing key pair of the test build with the minisign tool, and the header that compiles
its public half into the test build's configuration in place of the shipped key.

    make_test_update_key.py OUTDIR
        OUTDIR/update-key.pub, OUTDIR/update-key.sec (no password), OUTDIR/include/manifest/update_key.hpp

The pair lives in the build tree only; it is made afresh whenever the build tree lacks it.
"""
import base64
import os
import subprocess
import sys


def main(outdir):
    os.makedirs(os.path.join(outdir, "include", "manifest"), exist_ok=True)
    pub = os.path.join(outdir, "update-key.pub")
    sec = os.path.join(outdir, "update-key.sec")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", sec], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    os.chmod(sec, 0o600)
    with open(pub, "rb") as f:
        text = base64.b64encode(f.read()).decode("ascii")
    header = (
        "#pragma once\n"
        "// The test build's update-signing public key, made in the build tree with its secret half.\n"
        "#include <string_view>\n\n"
        "namespace velk_ithra_lib::manifest {\n\n"
        f'inline constexpr std::string_view kUpdatePublicKey = "{text}";\n\n'
        "}  // namespace velk_ithra_lib::manifest\n"
    )
    with open(os.path.join(outdir, "include", "manifest", "update_key.hpp"), "w") as f:
        f.write(header)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
