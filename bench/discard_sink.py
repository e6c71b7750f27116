#!/usr/bin/env python3
"""A stand-in for the service that takes test records: discard_sink.py <port file> <count file>.

A thread per connection reads each POST body as it comes and throws it away, counting the
records it held, answers 204, then appends the count to <count file>. The port it listens on
(127.0.0.1) is written to <port file> once it is ready. Holding the body would charge the
service's own copying to the client's time."""
import http.server, os, sys
port_file, received = sys.argv[1], sys.argv[2]
MARK = b'{"name":'
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        # One buffer read into again and again: a fresh object per chunk, and a copy of it to
        # join it to the last one's end, would make the stand-in slower than its client.
        buf = bytearray(4 << 20)
        view = memoryview(buf)
        records, tail = 0, b""
        while n > 0:
            got = self.rfile.readinto(view[:min(n, len(buf))])
            if not got:
                break
            n -= got
            chunk = view[:got]
            records += buf.count(MARK, 0, got)
            # A mark cut by the chunk's end is found where the last chunk's end meets this one's
            # start; neither holds a whole one there.
            keep = len(MARK) - 1
            records += (tail + bytes(chunk[:keep])).count(MARK)
            tail = bytes(chunk[-keep:]) if got >= keep else (tail + bytes(chunk))[-keep:]
        self.send_response(204)
        self.end_headers()
        self.wfile.flush()
        with open(received, "a") as f:
            f.write(f"{records}\n")
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.server_port))
os.rename(port_file + ".tmp", port_file)
s.serve_forever()
