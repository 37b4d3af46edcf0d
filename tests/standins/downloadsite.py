"""A stand-in of the maker's download site: HTTPS under the site's own name,
with a certificate of its own that a client trusts only when told to (curl:
CURL_CA_BUNDLE=site.ca). It serves the files it is given by path, answers
404 to anything else, and logs every request."""
import os
import ssl
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class DownloadSite:
    def __init__(self, directory, name, address, port, files):
        """files: {path: bytes}."""
        self.name = name
        self.files = dict(files)
        self.log = []  # (method, path, status)
        self.ca = os.path.join(str(directory), "site-cert.pem")
        key = os.path.join(str(directory), "site-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
                        "-keyout", key, "-out", self.ca],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.ca, key)
        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                body = site.files.get(self.path)
                status = 200 if body is not None else 404
                site.log.append(("GET", self.path, status))
                body = body if body is not None else b"not found\n"
                self.send_response(status)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer((address, port), Handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
