# A minimal native messaging host in Python 3, as a user would write one: answers each framed
# request with the ping reply until the input ends.
import json
import struct
import sys

def main():
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    while True:
        head = stdin.read(4)
        if len(head) < 4:
            return
        (n,) = struct.unpack("<I", head)
        request = json.loads(stdin.read(n) or "null") or {}
        reply = {"arch": "amd64", "id": request.get("id", ""), "ok": True, "os": "linux",
                 "protocol": 1, "version": "0.3.0"}
        body = json.dumps(reply, separators=(",", ":")).encode()
        stdout.write(struct.pack("<I", len(body)))
        stdout.write(body)
        stdout.flush()

main()
