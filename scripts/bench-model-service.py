#!/usr/bin/env python3
"""A loopback model service for the benchmarks: answers the model list and a completed Responses
stream for any key. Prints its port on the first line, then serves until killed.
  bench-model-service.py <model>"""
import http.server
import json
import sys

MODEL = sys.argv[1] if len(sys.argv) > 1 else "bench-model"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, kind, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.rstrip("/").endswith("/models"):
            self.send(200, "application/json", json.dumps({"object": "list", "data": [{"id": MODEL, "object": "model"}]}))
        else:
            self.send(404, "application/json", '{"error":"not found"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if not self.path.rstrip("/").endswith("/responses"):
            self.send(404, "application/json", '{"error":"not found"}')
            return
        done = {"id": "resp_bench", "object": "response", "status": "completed", "model": MODEL, "output": []}
        events = [
            ("response.created", {"type": "response.created", "response": {"id": "resp_bench", "object": "response", "status": "in_progress"}}),
            ("response.output_text.delta", {"type": "response.output_text.delta", "delta": "OK"}),
            ("response.completed", {"type": "response.completed", "response": done}),
        ]
        self.send(200, "text/event-stream", "".join(f"event: {e}\ndata: {json.dumps(d)}\n\n" for e, d in events))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
