"""Debian's own servers for the download tests: nginx for HTTP and HTTPS, vsftpd for FTP. Each runs
in the foreground inside the test's network namespace, where it owns the standard ports on that
namespace's 127.0.0.1, under `timeout`, so it stops by itself; the test stops it at its end.

    nginx = Nginx(netns, workdir, www, locations=..., tls=(cert, key), http_extra=...)
    nginx.requests()   # [(uri, range, status, bytes sent)] from its access log, in order
    nginx.pause() / nginx.resume()   # SIGSTOP / SIGCONT: a server that stalls mid-answer

    ftp = Vsftpd(netns, workdir, root)  # anonymous, read-only
    ftp.downloads()    # the files it sent, from its transfer log
"""
import os
import pathlib
import signal
import subprocess
import time

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log info;
events {{ worker_connections 64; }}
http {{
{http_extra}
  log_format upd '$request_uri|$http_range|$status|$body_bytes_sent';
  access_log {work}/access.log upd;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  # Redirect chains: /r/N/PATH answers 302 to /r/N-1/PATH, /r/1/PATH to /PATH; each 302 carries
  # nginx's own small HTML page.
  server {{
    listen 127.0.0.1:80;
    root {www};
    location ~ ^/r/1/(.*)$ {{ return 302 /$1$is_args$args; }}
    location ~ ^/r/2/(.*)$ {{ return 302 /r/1/$1$is_args$args; }}
    location ~ ^/r/3/(.*)$ {{ return 302 /r/2/$1$is_args$args; }}
    location ~ ^/r/4/(.*)$ {{ return 302 /r/3/$1$is_args$args; }}
    # The same files without a length: a substitution that never matches makes nginx send them
    # in chunks, as dynamic pages and proxies answer.
    location /chunked/ {{
      alias {www}/;
      sub_filter_types *;
      sub_filter 'q8Zx7Wv1Nn5Kk3Jj' '';
    }}
{locations}
  }}
{tls_server}
}}
"""

NGINX_TLS = """\
  server {{
    listen 127.0.0.1:443 ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {www};
{locations}
  }}
"""


class Nginx:
    def __init__(self, netns, workdir, www, locations="", tls=None, tls_locations="", life=300,
                 http_extra=""):
        self.work = pathlib.Path(workdir)
        self.work.mkdir(parents=True, exist_ok=True)
        tls_server = ""
        if tls:
            tls_server = NGINX_TLS.format(cert=tls[0], key=tls[1], www=www,
                                          locations=tls_locations)
        conf = self.work / "nginx.conf"
        conf.write_text(NGINX_CONF.format(work=self.work, www=www, locations=locations,
                                          tls_server=tls_server, http_extra=http_extra))
        self.err = open(self.work / "nginx.out", "w")
        self.proc = netns.popen(["timeout", str(int(life)), "nginx", "-p", str(self.work), "-e",
                                 str(self.work / "error.log"), "-c", str(conf)],
                                stdout=self.err, stderr=subprocess.STDOUT)
        pid_file = self.work / "nginx.pid"
        deadline = time.monotonic() + 10
        # nginx writes its pid file once it listens.
        while not (pid_file.exists() and pid_file.read_text().strip()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("nginx did not start: " + (self.work / "nginx.out").read_text()
                                   + self._error_log())
            time.sleep(0.02)
        self.pid = int(pid_file.read_text())

    def _error_log(self):
        path = self.work / "error.log"
        return path.read_text() if path.exists() else ""

    def requests(self):
        path = self.work / "access.log"
        if not path.exists():
            return []
        rows = []
        for line in path.read_text().splitlines():
            uri, rng, status, sent = line.split("|")
            rows.append((uri, "" if rng == "-" else rng, int(status), int(sent)))
        return rows

    def pause(self):
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.err.close()


VSFTPD_CONF = """\
listen=YES
listen_address=127.0.0.1
background=NO
anonymous_enable=YES
anon_root={root}
no_anon_password=YES
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
secure_chroot_dir={empty}
xferlog_enable=YES
vsftpd_log_file={work}/vsftpd.log
pasv_min_port=30000
pasv_max_port=30100
"""


class Vsftpd:
    def __init__(self, netns, workdir, root, life=300):
        self.work = pathlib.Path(workdir)
        (self.work / "empty").mkdir(parents=True, exist_ok=True)
        os.chmod(self.work / "empty", 0o755)
        os.chmod(root, 0o755)
        conf = self.work / "vsftpd.conf"
        conf.write_text(VSFTPD_CONF.format(root=root, empty=self.work / "empty", work=self.work))
        self.out = open(self.work / "vsftpd.out", "w")
        self.proc = netns.popen(["timeout", str(int(life)), "vsftpd", str(conf)],
                                stdout=self.out, stderr=subprocess.STDOUT)
        # Ready once it accepts a connection on the namespace's port 21.
        deadline = time.monotonic() + 10
        while subprocess.run(["ip", "netns", "exec", str(netns), "bash", "-c",
                              "exec 3<>/dev/tcp/127.0.0.1/21"],
                             stderr=subprocess.DEVNULL).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vsftpd did not start: " +
                                   (self.work / "vsftpd.out").read_text())
            time.sleep(0.05)

    def downloads(self):
        path = self.work / "vsftpd.log"
        if not path.exists():
            return []
        return [line for line in path.read_text().splitlines() if "OK DOWNLOAD" in line]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()
