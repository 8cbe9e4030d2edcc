"""A rollout to a small fleet of simulated recorders from one Debian nginx in the test's own network
namespace, on a link shaped by nginx's limit_rate, each recorder's /tmp its own directory. What is
asserted is what an operator sees: every recorder's exit status, output and log, the package left
in its /tmp, and nginx's own access log (the ranges asked for, the bytes it sent)."""
import re
import threading
import time


# The pauses before resumed attempts (1 to 30 s) and the watch's polls at a tenth of their real
# length; the library's 30 s low-speed abort stays real, but a restarted server cuts connections,
# so nothing here waits for it.
FLEET_SCALE = 0.1
FLEET_SIZE = 12
SLOW = ("    location /slow/ {\n"
        "      alias {www}/;\n"
        "      limit_rate 1m;\n"
        "    }\n")


def start_fleet(recorder, netns, url, count, words=("all", "-check"), timeout=240,
                scale=FLEET_SCALE):
    recs = [recorder(profile=0) for _ in range(count)]
    procs = [rec.start("-mycloud", url, *words, netns=netns, timeout=timeout,
                       sleep_scale=scale) for rec in recs]
    return recs, procs


def part_size(rec):
    try:
        return rec.path("/tmp/Program.bin.part").stat().st_size
    except FileNotFoundError:
        return 0


def test_rollout_survives_a_server_restart(
        recorder, netns, www, tmp_path, build_dir, nginx_server, nginx_package, full_package):
    pkg, _ = full_package()
    locations = SLOW.replace("{www}", str(www))
    nginx = nginx_package(pkg, locations=locations)
    recs, procs = start_fleet(recorder, netns, "http://127.0.0.1/slow/Program.bin", FLEET_SIZE)
    restarted = {}

    def restart_midway():
        # Every recorder holds a fifth of the package when the server goes away.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if all(part_size(rec) >= len(pkg) // 5 for rec in recs):
                break
            time.sleep(0.02)
        restarted["parts"] = [part_size(rec) for rec in recs]
        nginx.stop()
        (tmp_path / "nginx" / "nginx.pid").unlink(missing_ok=True)
        time.sleep(1.0)
        restarted["nginx"] = nginx_server(netns, tmp_path / "nginx", www, locations=locations)

    controller = threading.Thread(target=restart_midway)
    controller.start()
    try:
        results = [rec.finish(proc) for rec, proc in zip(recs, procs)]
    finally:
        controller.join(timeout=150)
        if "nginx" in restarted:
            restarted["nginx"].stop()
        else:
            nginx.stop()
    assert "nginx" in restarted
    # The server went away while every recorder was part of the way through.
    assert all(len(pkg) // 5 <= size < len(pkg) for size in restarted["parts"]), restarted

    pauses = []
    for rec, (status, out, err) in zip(recs, results):
        log = rec.log() or ""
        assert status == 0, out + err
        # The whole package, byte for byte, and its checksum was checked.
        assert rec.read("/tmp/Program.bin") == pkg
        assert rec.read("/tmp/Program.bin.part") is None
        assert "check update valid failed" not in out
        assert re.search(r"Download interrupted: resuming from byte \d+ of "
                         rf"{len(pkg)}\.\n", log), log
        own = [int(s) for s in re.findall(r"Attempt \d+ in (\d+) s \(", log)]
        # The first pause after the cut is drawn from the first window; an attempt that met the
        # server still down doubles the window of the next one.
        assert own and 1 <= own[0] <= 30, own
        assert all(1 <= p <= 30 << n for n, p in enumerate(own)), own
        pauses.append(own[0])

    # The fleet came back spread over the pause window, not within one second.
    assert max(pauses) - min(pauses) >= 5, pauses

    # nginx's side: each recorder asked for the head, the package, and the rest by range.
    reqs = [r for r in nginx.requests() if r[0] == "/slow/Program.bin"]
    heads = [r for r in reqs if r[1] == "bytes=0-2047"]
    assert len(heads) == FLEET_SIZE and all(r[2] == 206 for r in heads), heads
    resumed = [r for r in reqs if r[1].startswith("bytes=") and r[1] != "bytes=0-2047"]
    assert len([r for r in resumed if r[2] == 206]) >= FLEET_SIZE, reqs
    assert all(r[1] == "" for r in reqs if r[2] == 200), reqs
    served = sum(r[3] for r in reqs)
    assert served <= 1.2 * FLEET_SIZE * len(pkg), (served, FLEET_SIZE * len(pkg))


def test_killed_run_leaves_no_package_and_the_next_run_downloads(
        recorder, netns, www, build_dir, nginx_package, full_package):
    pkg, _ = full_package()
    locations = SLOW.replace("{www}", str(www)).replace("limit_rate 1m", "limit_rate 200k")
    nginx = nginx_package(pkg, locations=locations)
    rec = recorder(profile=0)
    try:
        # The simulator ends the run after 4 s, in the middle of the download.
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/slow/Program.bin", "all",
                                   "-check", netns=netns, timeout=4, sleep_scale=FLEET_SCALE)
        assert status != 0, out + err
        part = rec.read("/tmp/Program.bin.part")
        assert part is not None and 0 < len(part) < len(pkg) and pkg.startswith(part)
        assert rec.read("/tmp/Program.bin") is None
        # The next run does not take the partial file: it downloads the package and checks it.
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/Program.bin", "all", "-check",
                                   netns=netns, timeout=120, sleep_scale=FLEET_SCALE)
    finally:
        nginx.stop()
    assert status == 0, out + err
    assert "Reusing the package" not in out
    assert rec.read("/tmp/Program.bin") == pkg
    assert rec.read("/tmp/Program.bin.part") is None
    assert [r[:3] for r in nginx.requests()][-2:] == [("/Program.bin", "bytes=0-2047", 206),
                                                      ("/Program.bin", "", 200)]


def test_recorder_on_the_package_version_fetches_only_the_head(
        recorder, netns, build_dir, nginx_package, full_package):
    pkg, _ = full_package(pub="R1010P02")
    nginx = nginx_package(pkg)
    rec = recorder(profile=0, version="R1010P02")
    try:
        status, out, err = rec.run("-mycloud", "http://127.0.0.1/Program.bin", "all", "-check",
                                   netns=netns, timeout=60, sleep_scale=FLEET_SCALE)
    finally:
        nginx.stop()
    assert status == 256 - 2, out + err
    assert "Local version bigger than or equal as update version, not need update!" in out
    assert "check update valid failed." in out
    assert nginx.requests() == [("/Program.bin", "bytes=0-2047", 206, 2048)]
    assert rec.read("/tmp/Program.bin") is None and rec.read("/tmp/Program.bin.part") is None
    assert rec.signals() == []


def test_slow_link_with_a_resume_rises_and_the_watch_lets_it_run(
        recorder, netns, www, tmp_path, build_dir, nginx_server, nginx_package, full_package):
    pkg, _ = full_package()
    locations = SLOW.replace("{www}", str(www)).replace("limit_rate 1m", "limit_rate 250k")
    nginx = nginx_package(pkg, locations=locations)
    rec = recorder(profile=0)
    rates = rec.record_rates()
    # The watch polls at 1/50 of its pace: it ends a run after 12 s without a rise. The package
    # (6.6 MB) takes some 26 s at 250 KB/s; a share that fell back to the resumed attempt's own
    # share at the restart (at 60 %) would need 16 s to rise above its high mark again.
    proc = rec.start("-mycloud", "http://127.0.0.1/slow/Program.bin", "all", "-check",
                     netns=netns, timeout=120, sleep_scale=0.02)
    restarted = {}
    try:
        deadline = time.monotonic() + 60
        while part_size(rec) < len(pkg) * 6 // 10 and time.monotonic() < deadline:
            time.sleep(0.01)
        nginx.stop()
        (tmp_path / "nginx" / "nginx.pid").unlink(missing_ok=True)
        time.sleep(0.5)
        restarted["nginx"] = nginx_server(netns, tmp_path / "nginx", www, locations=locations)
        status, out, err = rec.finish(proc)
    finally:
        restarted.get("nginx", nginx).stop()
    log = rec.log() or ""
    assert status == 0, out + err
    assert "err:-5" not in out
    assert re.search(r"Download interrupted: resuming from byte \d+ of \d+\.\n", log), log
    assert rec.read("/tmp/Program.bin") == pkg
    published = rates.values()
    assert published and published == sorted(published), published
    assert max(published) >= 50, published


def restart_nginx(nginx_server, netns, tmp_path, www, locations, name="nginx", **kw):
    (tmp_path / name / "nginx.pid").unlink(missing_ok=True)
    return nginx_server(netns, tmp_path / name, www, locations=locations, **kw)


def attempts(log):
    """Requests a recorder made, from its own log: the head request and the download's first
    attempt, and one more for every pause before another."""
    return 2 + len(re.findall(r"^.*(?:Attempt|Head request) \d+ in \d+ s \(", log, re.M))


# A balancer in front of a restarting origin answers every request with 503 and Retry-After.
BUSY = ("    location / {{\n"
        "      add_header Retry-After {wait} always;\n"
        "      return 503;\n"
        "    }}\n")


def test_rollout_waits_out_a_balancer_that_answers_503(
        recorder, netns, www, tmp_path, build_dir, nginx_server, nginx_package, full_package):
    pkg, _ = full_package()
    locations = SLOW.replace("{www}", str(www))
    nginx = nginx_package(pkg, locations=locations)
    recs, procs = start_fleet(recorder, netns, "http://127.0.0.1/slow/Program.bin", FLEET_SIZE)
    servers = {"first": nginx}

    def restart_behind_a_balancer():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if all(part_size(rec) >= len(pkg) // 5 for rec in recs):
                break
            time.sleep(0.02)
        nginx.stop()
        # For 10 s every request is answered "503 Retry-After: 10" (a hundred seconds of the
        # recorders' time), then the origin serves again.
        servers["busy"] = restart_nginx(nginx_server, netns, tmp_path, www,
                                        BUSY.format(wait=10), name="busy")
        time.sleep(10)
        servers["busy"].stop()
        servers["again"] = restart_nginx(nginx_server, netns, tmp_path, www, locations)

    controller = threading.Thread(target=restart_behind_a_balancer)
    controller.start()
    try:
        results = [rec.finish(proc) for rec, proc in zip(recs, procs)]
    finally:
        controller.join(timeout=150)
        for server in servers.values():
            server.stop()
    assert "again" in servers
    for rec, (status, out, err) in zip(recs, results):
        log = rec.log() or ""
        # No operator retry: one run each, the package whole and its check passed.
        assert status == 0, out + err
        assert rec.read("/tmp/Program.bin") == pkg
        assert rec.read("/tmp/Program.bin.part") is None
        assert "503 Service Unavailable: the server asks to wait 10 s.\n" in out, out
        assert re.search(r"Download put off: resuming from byte \d+ of "
                         rf"{len(pkg)}\.\n", out), out
        assert "the whole file instead of the rest" not in out
    busy = servers["busy"].requests()
    assert busy and all(r[2] == 503 for r in busy), busy
    # The rest was asked for by range, of the same file; nothing was downloaded twice. (The
    # restarted origin appends to the first one's access log.)
    reqs = servers["again"].requests()
    # nginx stopped in the middle of a transfer logs nothing of it: what each recorder had from
    # the first origin is where it resumed first.
    before = sum(int(re.search(r"resuming from byte (\d+) of", rec.log()).group(1)) for rec in recs)
    served = before + sum(r[3] for r in reqs)
    assert served <= 1.1 * FLEET_SIZE * len(pkg), (served, FLEET_SIZE * len(pkg))
    assert len([r for r in reqs if r[2] == 206 and r[1] != "bytes=0-2047"]) >= FLEET_SIZE, reqs
    print(f"\nbalancer restart: {len(busy)} answers 503, {served / (FLEET_SIZE * len(pkg)):.3f} "
          "x the fleet's packages served")


# Pauses at a twentieth of their length: a recorder's pause window grows to minutes while it
# finds the server busy or down.
HERD_SCALE = 0.05
OVERLOAD = ("    location /slow/ {{\n"
            "      alias {www}/;\n"
            "      limit_rate 4m;\n"
            "{limit}"
            "    }}\n")


def test_overloaded_server_converges_without_an_outside_loop(
        recorder, netns, www, tmp_path, build_dir, nginx_server, full_package):
    """nginx's limit_conn lets 4 of 12 recorders download at once and answers the others 503,
    with and without Retry-After; every rollout converges by itself. The figures (requests per
    recorder, time to the last recorder) are printed beside those of the same rollout without a
    limit."""
    pkg, _ = full_package()
    (www / "Program.bin").write_bytes(pkg)
    zone = "  limit_conn_zone $binary_remote_addr zone=fleet:1m;\n"
    rollouts = [
        ("no limit", ""),
        ("limit_conn 4, Retry-After: 3", "      limit_conn fleet 4;\n"
                                         "      add_header Retry-After 3 always;\n"),
        ("limit_conn 4, no Retry-After", "      limit_conn fleet 4;\n"),
    ]
    figures = []
    for name, limit in rollouts:
        nginx = restart_nginx(nginx_server, netns, tmp_path, www,
                              OVERLOAD.format(www=www, limit=limit), name="n" + str(len(figures)),
                              http_extra=zone)
        start = time.monotonic()
        recs, procs = start_fleet(recorder, netns, "http://127.0.0.1/slow/Program.bin",
                                  FLEET_SIZE, scale=HERD_SCALE)
        try:
            results = [rec.finish(proc) for rec, proc in zip(recs, procs)]
        finally:
            nginx.stop()
        took = time.monotonic() - start
        reqs = nginx.requests()
        for rec, (status, out, err) in zip(recs, results):
            assert status == 0, (name, out + err + (rec.log() or ""))
            assert rec.read("/tmp/Program.bin") == pkg, name
        per = [attempts(rec.log() or "") for rec in recs]
        refused = sum(1 for r in reqs if r[2] == 503)
        if limit:
            assert refused > 0, (name, reqs)
        else:
            assert refused == 0 and per == [2] * FLEET_SIZE, (name, reqs)
        assert len(reqs) == sum(per), (name, len(reqs), per)
        figures.append((name, took, sum(per) / len(per), max(per), refused, len(reqs)))
    base = figures[0][1]
    print()
    for name, took, mean, most, refused, total in figures:
        print(f"overload [{name}]: last recorder after {took:.1f} s ({took / base:.2f} x), "
              f"{mean:.1f} requests per recorder (at most {most}), {refused} of {total} "
              "answered 503")


def test_herd_started_while_the_server_is_down(
        recorder, netns, www, tmp_path, build_dir, nginx_server, full_package):
    pkg, _ = full_package()
    (www / "Program.bin").write_bytes(pkg)
    start = time.monotonic()
    recs, procs = start_fleet(recorder, netns, "http://127.0.0.1/Program.bin", FLEET_SIZE,
                              scale=HERD_SCALE)
    nginx = None
    try:
        # Down for 10 s (two hundred seconds of the recorders' time), then up.
        time.sleep(10)
        nginx = nginx_server(netns, tmp_path / "nginx", www)
        results = [rec.finish(proc) for rec, proc in zip(recs, procs)]
    finally:
        if nginx:
            nginx.stop()
    took = time.monotonic() - start
    waits = []
    for rec, (status, out, err) in zip(recs, results):
        log = rec.log() or ""
        assert status == 0, out + err
        assert rec.read("/tmp/Program.bin") == pkg
        # The head request met the refused connection and waited, as the download would.
        assert "No package head by a range request yet (Couldn't connect to server" in out, out
        assert "Package head fetched by a range request" in log
        waits.append(attempts(log))
    reqs = nginx.requests()
    heads = [r for r in reqs if r[1] == "bytes=0-2047"]
    assert len(heads) == FLEET_SIZE and all(r[2] == 206 for r in heads)
    assert sum(r[3] for r in reqs) <= 1.1 * FLEET_SIZE * len(pkg)
    print(f"\nherd: {FLEET_SIZE} recorders, server down 10 s, last one done after {took:.1f} s, "
          f"{sum(waits) / len(waits):.1f} requests tried per recorder")
