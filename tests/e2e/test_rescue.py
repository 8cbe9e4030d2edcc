"""The single-copy rescue scheme on the simulated recorder (profile 0; marked `nor3`, the sweeps
on profile 3 in its NOR build, which has two environment copies; marked `nor`, on profile 4, whose
one environment copy makes the set-up refused).

With /etc/update/rescue.conf the updater checks the rescue image before anything is written, sets
the boot-loader variable in both environment copies before the first erase, keeps the rescue
range (the tail of the kernel partition) out of every erase and write, and removes the variable
after the last verified write. The boot-loader model (`updsim boot`) then says, after a power cut
at any flash operation, what the next boot starts. Without the file nothing changes.

The cut sweeps here are a lean share of bench/rescue_cuts.py (which runs 50 and more cuts per
scenario, every operation on the environment copies included, and prints the table of
docs/flash.md): a few evenly spread cuts and the first, a middle and the last operation of each
environment copy's rewrite. The rescue system's run (`update -resume`) is shown from a local folder
after every rescue boot of a sweep and from a server on the loopback; Debian's U-Boot in QEMU
judges 16 cuts beside the model.
"""
import pathlib
import subprocess
import sys

import pytest

PROFILE = 0
ENV_DEVS = ("/dev/mtd2", "/dev/mtd7")
EVEN_CUTS = 8


def fresh(kit, tmp_path, name="rec", scenario="all", **kw):
    return kit.create(tmp_path / name, PROFILE, scenario, **kw)


def rescue_bytes(kit, root):
    conf = kit.conf_text(PROFILE)
    size = int(conf.split("size=")[1].split()[0], 16)
    return kit.read(root, PROFILE, "kernel", size, 0x500000)


def test_an_update_with_the_set_up_marks_before_the_first_erase_and_clears_after_the_last_write(
        rescue_kit, rescue_module, tmp_path):
    kit = rescue_kit
    root = fresh(kit, tmp_path)
    rescue_before = rescue_bytes(kit, root)
    status, out = kit.update(root, "all")
    assert status == 0, out
    ops = kit.flash_ops(root)
    devs = [op[1] for op in ops]
    # The variable is set in both copies before anything else is erased, and removed from both
    # after the last image was written and read back.
    first_other = next(i for i, d in enumerate(devs) if d not in ENV_DEVS)
    last_other = max(i for i, d in enumerate(devs) if d not in ENV_DEVS)
    assert set(devs[:first_other]) == set(ENV_DEVS)
    assert set(devs[last_other + 1:]) == set(ENV_DEVS)
    assert not set(devs[first_other:last_other + 1]) & set(ENV_DEVS)
    assert out.index("rescue: setting upd_state=progress") < out.index("update uImage")
    assert out.index("Write flash over.") < out.rindex("rescue: every image written and verified")
    # The kernel step erased only the blocks its image takes; the rescue range is as it was.
    new = kit.images(PROFILE, "all", 1)
    kernel_ops = [op for op in ops if op[1] == "/dev/mtd4"]
    assert max(op[2] + op[3] for op in kernel_ops) <= -(-len(new["kernel"]) // 0x20000) * 0x20000
    assert rescue_bytes(kit, root) == rescue_before
    for role, image in new.items():
        assert kit.read(root, PROFILE, role, len(image)) == image, role
    # Both copies hold the variables they held, without the rescue variable.
    assert kit.env_variables(root) == {d: rescue_module.VARIABLES for d in ENV_DEVS}
    assert kit.boot(root)["boot"] == "kernel"


def test_without_the_set_up_an_update_writes_as_before(rescue_kit, tmp_path):
    kit = rescue_kit
    root = fresh(kit, tmp_path, setup=False)
    status, out = kit.update(root, "all")
    assert status == 0, out
    ops = kit.flash_ops(root)
    assert not [op for op in ops if op[1] in ENV_DEVS]
    assert "rescue" not in out
    # The kernel partition is erased whole by the erase tool, as it always was.
    assert "/tmp/busybox flash_eraseall /dev/mtd4" in out
    assert sum(op[3] for op in ops if op[0] == "E" and op[1] == "/dev/mtd4") == 0x800000


def flipped(image, at):
    image = bytearray(image)
    image[at] ^= 0x01
    return bytes(image)


REFUSALS = {
    "rescue image data flipped": (
        dict(rescue="flip"), "rescue image at 0x500000 of /dev/mtd4 is broken: data checksum "
                             "mismatch; nothing written."),
    "rescue image header flipped": (
        dict(rescue="flip-header"), "rescue image at 0x500000 of /dev/mtd4 is broken: header "
                                    "checksum mismatch; nothing written."),
    "no rescue image": (
        dict(rescue=b""), "rescue image at 0x500000 of /dev/mtd4 is broken: no image header"),
    "a kernel that reaches the rescue range": (
        dict(kernel=0x500000 + 1), "do not fit into /dev/mtd4, which has 5242880 bytes in 40 "
                                   "good blocks (0 bad); nothing erased."),
    "a bad block pushes the kernel into the rescue range": (
        dict(kernel=0x4E0000 + 1, extra=["--badblock", "mtd4:0x100000"]),
        "do not fit into /dev/mtd4, which has 5111808 bytes in 39 good blocks (1 bad)"),
    "a device the profile lacks": (
        dict(conf={"device": "/dev/mtd9"}),
        "rescue set-up: /dev/mtd9 is not a partition of this recorder; nothing written."),
    "a range beyond its partition": (
        dict(conf={"offset": 0x700000, "size": 0x200000}),
        "rescue set-up: the range 0x700000+0x200000 does not lie on whole erase blocks after the "
        "start of /dev/mtd4 (0x800000 bytes, blocks of 0x20000); nothing written."),
    "a range off the erase blocks": (
        dict(conf={"offset": 0x500800}), "does not lie on whole erase blocks"),
    "the configuration partition, which the update erases": (
        dict(conf={"device": "/dev/mtd3", "offset": 0x400000, "size": 0x100000}),
        "rescue image at 0x400000 of /dev/mtd3: the recorder writes that partition whole; nothing "
        "written."),
    "an environment copy": (
        dict(conf={"device": "/dev/mtd2", "offset": 0x40000, "size": 0x40000}),
        "rescue image at 0x40000 of /dev/mtd2: the recorder writes that partition whole"),
    "a set-up line not understood": (
        dict(conf_text="device=/dev/mtd4\noffset=0x500000\nsize=lots\nvariable=upd_state\n"
                       "value=progress\n"),
        "rescue set-up /etc/update/rescue.conf, line 3: \"size=lots\" is not understood; nothing "
        "written."),
    "a set-up without its variable": (
        dict(conf_text="device=/dev/mtd4\noffset=0x500000\nsize=0x300000\n"),
        "rescue set-up /etc/update/rescue.conf wants device, offset, size, variable and value"),
}


@pytest.mark.parametrize("case", list(REFUSALS), ids=list(REFUSALS))
def test_a_refused_set_up_or_package_writes_nothing(rescue_kit, rescue_module, tmp_path, case):
    kit, rk = rescue_kit, rescue_module
    opts, message = REFUSALS[case]
    rescue = kit.rescue_image(PROFILE)
    if opts.get("rescue") == "flip":
        rescue = flipped(rescue, 64 + 1000)
    elif opts.get("rescue") == "flip-header":
        rescue = flipped(rescue, 40)
    elif isinstance(opts.get("rescue"), bytes):
        rescue = opts["rescue"]
    conf = opts.get("conf_text") or kit.conf_text(PROFILE, **opts.get("conf", {}))
    package = None
    if "kernel" in opts:
        images = kit.images(PROFILE, "all", 1)
        images["kernel"] = rk.uimage(rk.data(opts["kernel"] - 64, 7))
        package = kit.package(PROFILE, "all", images)
    root = fresh(kit, tmp_path, rescue=rescue, conf=conf, package=package,
                 extra=opts.get("extra", ()))
    if "conf" in opts and opts["conf"].get("device") in ("/dev/mtd3", "/dev/mtd2"):
        # A valid rescue image where the set-up points: the refusal is the range's, not the image's.
        with open(root / opts["conf"]["device"].lstrip("/"), "r+b") as f:
            f.seek(opts["conf"]["offset"])
            f.write(kit.rescue_image(PROFILE))
    env_before = {d: (root / d.lstrip("/")).read_bytes() for d in ENV_DEVS}
    status, out = kit.update(root, "all")
    assert status != 0, out
    assert message in out
    assert kit.flash_ops(root) == []
    assert {d: (root / d.lstrip("/")).read_bytes() for d in ENV_DEVS} == env_before
    assert "101" in (root / "tmp" / "update_rate.log").read_text()


def test_a_failed_write_leaves_the_variable_set_and_the_recorder_boots_the_rescue_image(
        rescue_kit, tmp_path):
    kit = rescue_kit
    root = fresh(kit, tmp_path)
    # The kernel is written; every write of the program fails.
    (root / "sim" / "status").mkdir(exist_ok=True)
    (root / "sim" / "status" / "nandwrite").write_text("0 1\n")
    status, out = kit.update(root, "all")
    assert status != 0, out
    assert "rescue: every image written" not in out
    copies = kit.env_variables(root)
    assert all("upd_state=progress" in v for v in copies.values()), copies
    assert kit.boot(root)["boot"] == "rescue"


def windows(ops, devices):
    spans = {}
    for i, (kind, dev, _, _) in enumerate(ops):
        if dev in devices:
            first, last = spans.get(dev, (None, None))
            spans[dev] = (i if kind == "E" and first is None else first,
                          i if kind == "W" else last)
    return spans


@pytest.fixture(scope="module")
def references(rescue_kit, tmp_path_factory):
    """The flash operations of a scenario's update without a cut, made once per module."""
    refs = {}

    def get(profile, scenario, setup):
        if (profile, scenario, setup) not in refs:
            root = rescue_kit.create(tmp_path_factory.mktemp("ref") / "rec", profile, scenario,
                                     setup=setup)
            status, out = rescue_kit.update(root, scenario)
            assert status == 0, out
            refs[profile, scenario, setup] = rescue_kit.flash_ops(root)
            rescue_kit.drop(root)
        return refs[profile, scenario, setup]
    return get


def loader_window(prof, ops):
    """The operations from the first erase to the last write of the boot loader's range."""
    if prof.nor:
        inside = [i for i, op in enumerate(ops) if op[1] == "/dev/mtd0" and op[2] < 0x40000]
    else:
        inside = [i for i, op in enumerate(ops) if op[1] == "/dev/mtd1"]
    return (inside[0], inside[-1]) if inside else None


PROFILES = [pytest.param(0, id="profile0"),
            pytest.param(3, id="nor", marks=[pytest.mark.nor, pytest.mark.nor3])]


@pytest.mark.parametrize("profile", PROFILES)
@pytest.mark.parametrize("scenario", ["all", "uboot"])
def test_with_the_set_up_every_cut_boots_the_old_or_new_firmware_or_the_rescue_image(
        rescue_kit, rescue_module, references, tmp_path, profile, scenario):
    kit = rescue_kit
    ops = references(profile, scenario, True)
    loader = loader_window(rescue_module.PROFILES[profile], ops)
    seen = {}
    for cut in kit.cut_points(ops, EVEN_CUTS, every_env=False):
        root = kit.create(tmp_path / f"c{cut}", profile, scenario)
        status, verdict, boot, out = kit.cut_run(root, profile, scenario, cut)
        assert status == 137, out
        seen[cut] = verdict
        # One environment copy at most is ever in between: the boot loader never falls back to
        # its built-in environment.
        assert boot["env"] != "built-in", (cut, ops[cut], boot)
        if loader is not None and loader[0] <= cut <= loader[1]:
            # A torn boot loader starts nothing, whatever the environment says: no scheme that
            # lives behind the boot loader can help there.
            assert verdict != "unbootable" or boot["bootloader"] != "whole", (cut, boot)
        else:
            assert verdict in ("old", "new", "rescue"), (cut, ops[cut], boot)
        if verdict == "rescue":
            # The rescue system's run completes the update: every partition its sub-image, the
            # variable removed, the new firmware boots.
            status, out = kit.run(root, "update", "-resume", sleep_scale=0.01)
            assert status == 0, out
            assert "Update success. System reboot now..." in out
            for role, image in kit.images(profile, scenario, 1).items():
                assert kit.read(root, profile, role, len(image)) == image, (cut, role)
            assert kit.boot(root)["boot"] == "kernel"
            assert kit.firmware(root, profile, scenario) == "new"
        kit.drop(root)
    # The sweep reached every kind of moment: before the variable, inside the window, after.
    assert {"old", "rescue", "new"} <= set(seen.values()), seen


@pytest.mark.parametrize("profile", PROFILES + [
    pytest.param(4, id="nor-one-copy", marks=pytest.mark.nor)])
@pytest.mark.parametrize("scenario", ["all", "uboot"])
def test_without_the_set_up_a_cut_inside_the_write_window_leaves_the_recorder_unbootable(
        rescue_kit, rescue_module, references, tmp_path, profile, scenario):
    kit = rescue_kit
    ops = references(profile, scenario, False)
    nor = rescue_module.PROFILES[profile].nor
    spans = windows(ops, {"/dev/mtd1", "/dev/mtd4", "/dev/mtd5"})
    unbootable = 0
    points = kit.cut_points(ops, EVEN_CUTS, every_env=False)
    for cut in points:
        root = kit.create(tmp_path / f"c{cut}", profile, scenario, setup=False)
        status, verdict, boot, out = kit.cut_run(root, profile, scenario, cut)
        assert status == 137, out
        assert verdict != "rescue"
        inside = any(first is not None and first <= cut < last for first, last in spans.values())
        if inside and not nor:
            assert verdict == "unbootable", (cut, ops[cut], boot)
        unbootable += verdict == "unbootable"
        kit.drop(root)
    assert unbootable >= len(points) // 2


@pytest.mark.nor
@pytest.mark.parametrize("scenario", ["all", "uboot"])
def test_with_one_environment_copy_the_set_up_is_refused_before_anything_is_written(
        rescue_kit, tmp_path, scenario):
    """Profile 4 lays out one environment copy: a power cut while the variable is written to it
    would leave the boot loader no valid environment, so the set-up is refused at the rescue
    admission, before the secrets file or any flash is written."""
    kit = rescue_kit
    root = kit.create(tmp_path / "rec", 4, scenario)
    devices = ("/dev/mtd0", "/dev/mtd2", "/dev/mtd8")
    before = {d: (root / d.lstrip("/")).read_bytes() for d in devices}
    status, out = kit.update(root, scenario)
    assert status == 255, out
    assert ("rescue set-up: this recorder has one boot-loader environment copy (/dev/mtd2); a "
            "power cut while upd_state is written to it would leave the boot loader no valid "
            "environment: the rescue scheme needs two copies; nothing written.") in out
    assert "update failed! please try again!, ulRet=-1" in out
    assert "rescue: setting" not in out and "Write flash" not in out
    assert kit.flash_ops(root) == []
    assert {d: (root / d.lstrip("/")).read_bytes() for d in devices} == before
    assert "101" in (root / "tmp" / "update_rate.log").read_text()
    assert not (root / "var" / "runtime" / "update" / "rescue.secret").exists()
    # The old firmware still boots, the environment without the variable.
    boot = kit.boot(root)
    assert (boot["boot"], boot["env"], boot["variable"]) == ("kernel", "/dev/mtd2", "unset")


SERVERS = pathlib.Path(__file__).resolve().parent / "acquire_servers.py"


def test_the_rescue_system_resumes_an_interrupted_cloud_update_from_the_server(
        rescue_kit, netns, tmp_path):
    """A cut inside the program's write; the next boot starts the rescue system, whose
    `update -resume` fetches the package again from the server (on the namespace's loopback) and
    completes the update. The address's login and query never reach the environment."""
    kit = rescue_kit
    www = tmp_path / "www"
    www.mkdir()
    (www / "Program.bin").write_bytes(kit.package(PROFILE, "all"))
    root = fresh(kit, tmp_path)
    url = "http://op:s3cret@127.0.0.1/Program.bin?token=t0ken"
    server = netns.popen([sys.executable, SERVERS, "http", www, "--life", "120"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        ref = kit.create(tmp_path / "ref", PROFILE, "all")
        status, out = kit.run(ref, "update", "-mycloud", url, "all", "-w", netns=netns)
        assert status == 0, out
        ops = kit.flash_ops(ref)
        kit.drop(ref)
        program = [i for i, op in enumerate(ops) if op[1] == "/dev/mtd5" and op[0] == "W"]
        cut = program[len(program) // 2]
        (root / "sim" / "cut").write_text(f"{cut}\n")
        status, out = kit.run(root, "update", "-mycloud", url, "all", "-w", netns=netns)
        assert status == 137, out
        kit.after_cut(root)
        assert kit.boot(root)["boot"] == "rescue"
        # The request is beside the variable without its secrets; those are in a root-only file.
        env = (subprocess.run([str(kit.updsim), "env", str(root)], capture_output=True,
                              text=True, check=True).stdout)
        assert "upd_state_req=-mycloud all -u admin" in env
        assert "s3cret" not in env and "t0ken" not in env and "127.0.0.1" not in env
        secret = root / "var" / "runtime" / "update" / "rescue.secret"
        assert secret.stat().st_mode & 0o777 == 0o600
        assert b"s3cret" not in secret.read_bytes()  # hex, not plain text
        status, out = kit.run(root, "update", "-resume", netns=netns, sleep_scale=0.01)
        assert status == 0, out
    finally:
        server.terminate()
        server.wait(timeout=10)
    assert "update -resume: upd_state is set, running the interrupted request again" in out
    assert "s3cret" not in out and "t0ken" not in out
    assert "s3cret" not in (root / "var" / "log" / "update.log").read_text()
    for role, image in kit.images(PROFILE, "all", 1).items():
        assert kit.read(root, PROFILE, role, len(image)) == image, role
    boot = kit.boot(root)
    assert (boot["boot"], boot["variable"]) == ("kernel", "unset")
    assert not secret.exists()
    assert "Update success. System reboot now..." in out
    assert "SIGTERM" in (root / "sim" / "init.log").read_text()
    # With nothing interrupted, the rescue mode says so and changes nothing.
    before = kit.flash_ops(root)
    status, out = kit.run(root, "update", "-resume")
    assert status == 0, out
    assert "update -resume: upd_state is not set: no update to resume." in out
    assert kit.flash_ops(root) == before


# ---- a real boot loader's verdict -----------------------------------------------------------------

UBOOT_EVEN_CUTS = 8


@pytest.fixture(scope="module")
def uboot_scene(build_dir, rescue_module, uboot_judge, tmp_path_factory):
    """Real kernels (uImages of tiny ARM programs), a kit using them, and the flash operations of
    an `all` update with the set-up; the cuts: evenly spread ones, and in each of the four copy
    rewrites of the variable (set: main, backup; clear: main, backup) its first erase and a write
    in its middle."""
    work = tmp_path_factory.mktemp("uboot")
    kit = rescue_module.Kit(build_dir, kernels=uboot_judge.kernels(work))
    root = kit.create(work / "ref", PROFILE, "all")
    status, out = kit.update(root, "all")
    assert status == 0, out
    ops = kit.flash_ops(root)
    kit.drop(root)
    cuts = {(2 * i + 1) * len(ops) // (2 * UBOOT_EVEN_CUTS) for i in range(UBOOT_EVEN_CUTS)}
    runs, current = [], None
    for i, op in enumerate(ops):
        if op[1] in ENV_DEVS and (current is None or current[0] != op[1] or i != current[2] + 1):
            current = [op[1], i, i]
            runs.append(current)
        elif op[1] in ENV_DEVS:
            current[2] = i
    assert len(runs) == 4, runs
    for dev, first, last in runs:
        writes = [i for i in range(first, last + 1) if ops[i][0] == "W"]
        cuts |= {first, writes[len(writes) // 2]}
    return kit, ops, sorted(cuts)


UBOOT_CASES = range(UBOOT_EVEN_CUTS + 8)


@pytest.mark.parametrize("index", UBOOT_CASES)
def test_u_boot_starts_a_kernel_after_every_cut_and_agrees_with_the_model(
        uboot_scene, uboot_judge, tmp_path, index):
    kit, ops, cuts = uboot_scene
    cut = cuts[index]
    root = kit.create(tmp_path / "rec", PROFILE, "all")
    status, verdict, boot, out = kit.cut_run(root, PROFILE, "all", cut)
    assert status == 137, out
    uboot_judge.bank(root, tmp_path / "bank.bin", tmp_path)
    kit.drop(root)
    got = uboot_judge.judge(tmp_path / "bank.bin")
    # U-Boot checked the copies and images itself and started a kernel, never none.
    assert got["boot"] in ("rescue", "kernel"), got["console"]
    expected_kernel = {"rescue": "rescue", "new": "main-new", "old": "main-old"}[verdict]
    assert got["kernel"] == expected_kernel, (cut, ops[cut], verdict, got["console"])
    # The simulator's model made the same choice from the same bytes.
    assert boot["boot"] == got["boot"], (cut, boot, got["console"])
    assert {"/dev/mtd2": "main", "/dev/mtd7": "backup"}.get(boot["env"], "built-in") == got["env"]


def test_with_the_set_up_a_package_with_an_updater_is_installed_in_process(
        rescue_kit, build_dir, tmp_path):
    """A packaged updater may not know the kept range (it would erase the whole kernel
    partition): with the set-up the passes are not handed over."""
    kit = rescue_kit
    images = kit.images(PROFILE, "all", 1)
    images["updater"] = (build_dir / "update").read_bytes()
    package = kit.package(PROFILE, "all", images)
    # Without the set-up the same package is handed over.
    plain = fresh(kit, tmp_path, name="plain", setup=False, package=package)
    status, out = kit.update(plain, "all")
    assert status == 0 and "Launch update cmd" in out, out
    kit.drop(plain)
    root = fresh(kit, tmp_path, package=package)
    rescue_before = rescue_bytes(kit, root)
    status, out = kit.update(root, "all")
    assert status == 0, out
    assert "Launch update cmd" not in out
    assert "erase /dev/mtd4: the blocks of" in out
    assert rescue_bytes(kit, root) == rescue_before
    for role in ("kernel", "program", "web"):
        assert kit.read(root, PROFILE, role, len(images[role])) == images[role], role


def test_the_rescue_mode_without_the_set_up_says_so_and_writes_nothing(rescue_kit, tmp_path):
    root = fresh(rescue_kit, tmp_path, setup=False)
    status, out = rescue_kit.run(root, "update", "-resume")
    assert status != 0
    assert "update -resume: no rescue set-up in /etc/update/rescue.conf." in out
    assert rescue_kit.flash_ops(root) == []


def test_no_valid_environment_refuses_the_update_before_anything_is_erased(rescue_kit, tmp_path):
    kit = rescue_kit
    root = fresh(kit, tmp_path)
    for dev in ENV_DEVS:
        path = root / dev.lstrip("/")
        path.write_bytes(b"\xff" * path.stat().st_size)
    status, out = kit.update(root, "all")
    assert status != 0, out
    assert ("Neither /dev/mtd2 nor /dev/mtd7 holds a valid environment: the boot-loader variables "
            "can not be set") in out
    assert kit.flash_ops(root) == []
    assert not (root / "var" / "runtime" / "update" / "rescue.secret").exists()
