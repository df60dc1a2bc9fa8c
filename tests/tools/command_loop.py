"""The control channel of the test tools: one JSON command a line on stdin, one JSON answer a line on stdout."""
import json
import os
import sys


def serve_commands(handle):
    """Answers each command with handle(command) until stdin closes, then ends the process at once (handler
    threads may be sleeping on purpose; nothing waits for them). A command that fails is answered with
    {"error": ...} and the tool keeps running."""
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = handle(json.loads(line))
        except Exception as e:  # a bad command must not end the tool
            answer = {"error": repr(e)}
        print(json.dumps(answer), flush=True)
    os._exit(0)
