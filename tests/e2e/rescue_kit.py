"""The rescue scheme's cut scenarios on the simulated recorder, shared by tests/e2e/test_rescue.py
(through the ``rescue_kit`` fixture) and bench/rescue_cuts.py.

A scenario is a recorder of a profile holding old firmware, a boot-loader environment in both
copies, optionally the rescue set-up (/etc/update/rescue.conf and a rescue image in the unused
tail of the kernel partition), and a package of new firmware. The kernel, program and boot-loader
images are uImages (random payloads with their checksums), so that the simulator's boot-loader
model (``updsim boot``) can tell a whole image from a torn one.
"""
import pathlib
import random
import shutil
import struct
import subprocess
import tempfile
import zlib

UIMAGE_MAGIC = 0x27051956
TYPE_KERNEL, TYPE_FIRMWARE, TYPE_FILESYSTEM = 2, 5, 7
VARIABLES = ["bootcmd=run upd_boot", "bootargs=console=ttyS0,115200", "ethaddr=00:11:22:33:44:55"]
# A recorder whose identity makes a boot-loader update re-stamp the environment as well.
ENV_IDENTITY = {"inner": "QMXTK518L204D07", "uboot_rev": "V1.57"}


def data(n, seed):
    return random.Random(seed).randbytes(n)


def uimage(payload, kind=TYPE_KERNEL, name=b"image"):
    """A uImage header (big-endian, header checksum over the header with its field zeroed, data
    checksum over the payload) followed by the payload, as mkimage makes it."""
    head = struct.pack(">IIIIIIIBBBB32s", UIMAGE_MAGIC, 0, 0, len(payload), 0x80008000,
                       0x80008000, zlib.crc32(payload), 5, 2, kind, 0, name[:32])
    head = head[:4] + struct.pack(">I", zlib.crc32(head)) + head[8:]
    return head + payload


def env_copy(size, variables, fill=b"\0"):
    body = b"".join(v.encode() + b"\0" for v in variables) + b"\0"
    body += fill * (size - 4 - len(body))
    return struct.pack("<I", zlib.crc32(body)) + body


class Profile:
    """What a profile's scenario needs: devices, layout offsets (NOR writes the whole flash), the
    rescue range, image sizes."""

    def __init__(self, key, nor, dev, env, rescue, sizes, chip=0, layout=None):
        self.key, self.nor, self.dev, self.env = key, nor, dev, env
        self.rescue, self.sizes, self.chip, self.layout = rescue, sizes, chip, layout or {}


PROFILES = {
    0: Profile(0, False, {"uboot": "/dev/mtd1", "kernel": "/dev/mtd4", "program": "/dev/mtd5",
                          "web": "/dev/mtd6"},
               {"/dev/mtd2": 0x80000, "/dev/mtd7": 0x20000},
               {"device": "/dev/mtd4", "offset": 0x500000, "size": 0x300000},
               {"kernel": (280000, 300000), "program": (650000, 700000), "web": (150000, 200000),
                "uboot": (60000, 70000), "rescue": 900000}),
    # 32 MiB NOR, two environment copies: the rescue image in the tail of the 3 MiB kernel
    # partition, beside a kernel of at most 2 MiB.
    3: Profile(3, True, {"uboot": "/dev/mtd1", "kernel": "/dev/mtd4", "program": "/dev/mtd5",
                         "web": "/dev/mtd6"},
               {"/dev/mtd2": 0x10000, "/dev/mtd8": 0x10000},
               {"device": "/dev/mtd4", "offset": 0x200000, "size": 0x100000},
               {"kernel": (280000, 300000), "program": (650000, 700000), "web": (150000, 200000),
                "uboot": (60000, 70000), "rescue": 600000, "slave-uboot": (40000, 45000),
                "slave-kernel": (200000, 220000), "slave-program": (300000, 320000)},
               chip=0x2000000,
               layout={"uboot": 0x0, "kernel": 0x150000, "program": 0x450000, "web": 0x1350000,
                       "slave-uboot": 0x16E0000, "slave-kernel": 0x1700000,
                       "slave-program": 0x1A00000}),
    # 8 MiB NOR with one environment copy (layout 4 has no backup-environment record): the scheme
    # is refused there.
    4: Profile(4, True, {"uboot": "/dev/mtd1", "kernel": "/dev/mtd4", "program": "/dev/mtd5"},
               {"/dev/mtd2": 0x10000},
               {"device": "/dev/mtd4", "offset": 0x100000, "size": 0x100000},
               {"kernel": (280000, 300000), "program": (650000, 700000),
                "uboot": (60000, 70000), "rescue": 600000},
               chip=0x800000,
               layout={"uboot": 0x0, "kernel": 0xD0000, "program": 0x2D0000}),
}

KINDS = {"kernel": TYPE_KERNEL, "program": TYPE_FILESYSTEM, "uboot": TYPE_FIRMWARE}
SCENARIO_ROLES = {"all": ("kernel", "program", "web", "slave-kernel", "slave-program"),
                  "uboot": ("uboot", "slave-uboot")}


class Kit:
    def __init__(self, build_dir, kernels=None):
        """kernels: {"old": bytes, "new": bytes, "rescue": bytes} boot images that replace the
        random kernel and rescue images (real kernels for a real boot loader)."""
        self.kernels = kernels or {}
        self.build = pathlib.Path(build_dir)
        self.updsim = self.build / "sim" / "updsim"
        self.updpkg = self.build / "tools" / "updpkg"

    # ---- images and recorders
    def images(self, profile, scenario, which):
        """{role: bytes} of the old (which=0) or new (1) firmware of a scenario."""
        prof = PROFILES[profile]
        # A profile with a slave processor updates its slave's images with the master's.
        roles = [r for r in SCENARIO_ROLES[scenario] if r in prof.sizes]
        out = {}
        for i, role in enumerate(roles):
            payload = data(prof.sizes[role][which], 10 * which + i + 1)
            out[role] = uimage(payload, KINDS[role], role.encode()) if role in KINDS else payload
        if "kernel" in out and ("old", "new")[which] in self.kernels:
            out["kernel"] = self.kernels[("old", "new")[which]]
        return out

    def rescue_image(self, profile):
        if "rescue" in self.kernels:
            return self.kernels["rescue"]
        return uimage(data(PROFILES[profile].sizes["rescue"], 99), TYPE_KERNEL, b"rescue")

    def conf_text(self, profile, **over):
        conf = dict(PROFILES[profile].rescue, variable="upd_state", value="progress")
        conf.update(over)
        return "".join(f"{k}={v:#x}\n" if isinstance(v, int) else f"{k}={v}\n"
                       for k, v in conf.items())

    def package(self, profile, scenario, images=None):
        prof = PROFILES[profile]
        images = images if images is not None else self.images(profile, scenario, 1)
        pub = "R1022P15" if scenario == "uboot" else "R1010P02"
        with tempfile.TemporaryDirectory(prefix="rescue-pkg-") as work:
            work = pathlib.Path(work)
            argv = [str(self.updpkg), "build", "-o", str(work / "Program.bin"), "--profile",
                    str(profile), "--compat", "BRD-A100", "--inner", "IN2.0.0.1", "--skip", "x",
                    "--pub", pub]
            for role, image in images.items():
                path = work / f"{role}.bin"
                path.write_bytes(image)
                at = f"@{prof.layout[role]}" if prof.nor and role in prof.layout else ""
                argv += ["--role", f"{role}={path}{at}"]
            subprocess.run(argv, check=True, capture_output=True, timeout=120)
            return (work / "Program.bin").read_bytes()

    def create(self, root, profile, scenario, setup=True, conf=None, rescue=None, package=None,
               extra=()):
        """A recorder at root with the old firmware, both environment copies, the package in
        /data and (setup) the rescue set-up."""
        prof = PROFILES[profile]
        argv = [str(self.updsim), "create", str(root), "--profile", str(profile), *extra]
        if scenario == "uboot" and not prof.nor:
            # (The re-stamp's 128 KiB environment does not fit the NOR profiles' 64 KiB
            # partitions.)
            argv += ["--inner", ENV_IDENTITY["inner"], "--uboot-rev", ENV_IDENTITY["uboot_rev"]]
        if prof.nor:
            argv += ["--tool", f"/bin/busybox={self.build / 'sim' / 'updsim-busybox'}"]
        res = subprocess.run(argv, capture_output=True, text=True, check=True)
        root = pathlib.Path(res.stdout.strip())
        if prof.nor:
            (root / "dev" / "mtd0").write_bytes(b"\xff" * prof.chip)
            (root / "dev" / ".mtd0.flash").write_text(
                f"type=nor\nsize={prof.chip:#x}\nerasesize=0x10000\nwritesize=1\n")
        # Every recorder has its whole old firmware: a boot loader, a kernel, a program.
        old = dict(self.images(profile, "all", 0), **self.images(profile, "uboot", 0))
        for role, image in old.items():
            self.put(root, profile, role, 0, image)
        for dev, size in prof.env.items():
            with open(root / dev.lstrip("/"), "r+b") as f:
                f.write(env_copy(size, VARIABLES))
        if setup:
            self.put_rescue(root, profile, rescue if rescue is not None else
                            self.rescue_image(profile))
            (root / "etc" / "update").mkdir(parents=True, exist_ok=True)
            (root / "etc" / "update" / "rescue.conf").write_text(conf or self.conf_text(profile))
        (root / "data").mkdir(exist_ok=True)
        (root / "data" / "Program.bin").write_bytes(
            package if package is not None else self.package(profile, scenario))
        return root

    def put(self, root, profile, role, offset, image):
        """Lays bytes into a role's partition (NOR: into the whole flash at its layout offset)."""
        prof = PROFILES[profile]
        if prof.nor and role in prof.layout:
            path, at = root / "dev" / "mtd0", prof.layout[role] + offset
        else:
            path, at = root / prof.dev[role].lstrip("/"), offset
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(image)

    def put_rescue(self, root, profile, image):
        self.put(root, profile, "kernel", PROFILES[profile].rescue["offset"], image)

    def read(self, root, profile, role, length, offset=0):
        prof = PROFILES[profile]
        if prof.nor and role in prof.layout:
            path, at = root / "dev" / "mtd0", prof.layout[role] + offset
        else:
            path, at = root / prof.dev[role].lstrip("/"), offset
        with open(path, "rb") as f:
            f.seek(at)
            return f.read(length)

    # ---- runs
    def run(self, root, *words, timeout=300, sleep_scale=None, netns=None):
        argv = [str(self.updsim), "run", str(root), "--timeout", str(timeout)]
        if netns is not None:
            argv += ["--netns", str(netns)]
        if sleep_scale is not None:
            argv += ["--sleep-scale", str(sleep_scale)]
        res = subprocess.run(argv + ["--", *words], capture_output=True, text=True,
                             errors="replace", timeout=timeout + 60)
        return res.returncode, res.stdout + res.stderr

    def update(self, root, scenario, **kw):
        return self.run(root, *self.words(self._profile(root), scenario), **kw)

    @staticmethod
    def words(profile, scenario):
        """The request of a scenario. Profile 4 has no web partition of its own (its web role has
        no layout record): its whole-system update is the kernel and the program."""
        if scenario == "uboot":
            kinds = ["uboot"]
        elif profile == 4:
            kinds = ["uImage", "program"]
        else:
            kinds = ["all"]
        return ["update", "-local", "/data", *kinds, "-w"]

    @staticmethod
    def flash_ops(root):
        ops = []
        path = root / "sim" / "flash.log"
        if not path.exists():
            return ops
        for line in path.read_text().splitlines():
            kind, dev, offset, length = line.split()
            ops.append((kind, dev, int(offset, 16), int(length, 16)))
        return ops

    def boot(self, root):
        out = subprocess.run([str(self.updsim), "boot", str(root)], check=True,
                             capture_output=True, text=True).stdout
        return dict(line.split(": ", 1) for line in out.splitlines())

    def env_variables(self, root):
        """The variables of each environment copy ({dev: [..]} or None for an invalid copy)."""
        out = subprocess.run([str(self.updsim), "env", str(root)] +
                             list(PROFILES[self._profile(root)].env), check=True,
                             capture_output=True, text=True).stdout
        copies, current = {}, None
        for line in out.splitlines():
            if not line.startswith("  "):
                dev, state = line.split(": ", 1)
                current = dev
                copies[dev] = None if state.startswith("invalid") else []
            elif copies[current] is not None:
                copies[current].append(line[2:])
        return copies

    @staticmethod
    def _profile(root):
        return int((root / "sim" / "profile").read_text())

    def firmware(self, root, profile, scenario):
        """Which firmware the flash holds for the scenario's roles: "new", "old" or "mixed"."""
        old, new = self.images(profile, scenario, 0), self.images(profile, scenario, 1)
        states = set()
        for role in new:
            got = self.read(root, profile, role, max(len(old[role]), len(new[role])))
            states.add("new" if got[:len(new[role])] == new[role] else
                       "old" if got[:len(old[role])] == old[role] else "torn")
        return states.pop() if len(states) == 1 else "mixed"

    def verdict(self, root, profile, scenario):
        """What a boot after the cut starts: "rescue", "new", "old", "mixed" (a whole kernel and
        program of different updates) or "unbootable"."""
        boot = self.boot(root)
        if boot["boot"] == "rescue":
            return "rescue", boot
        if boot["boot"] == "none":
            return "unbootable", boot
        return self.firmware(root, profile, scenario), boot

    @staticmethod
    def cut_points(ops, count, every_env=True):
        """count cuts evenly spread over the operations, and every operation on the environment
        copies (every_env false: the first, a middle and the last operation of each copy's
        rewrite), in order, without repeats."""
        total = len(ops)
        points = {(2 * i + 1) * total // (2 * count) for i in range(count)}
        env = [i for i, op in enumerate(ops) if op[1] in ("/dev/mtd2", "/dev/mtd7", "/dev/mtd8")]
        if every_env:
            points |= set(env)
        else:
            runs = []
            for i in env:
                if runs and runs[-1][-1] == i - 1 and ops[runs[-1][-1]][1] == ops[i][1]:
                    runs[-1].append(i)
                else:
                    runs.append([i])
            for run in runs:
                points |= {run[0], run[len(run) // 2], run[-1]}
        return sorted(points)

    @staticmethod
    def after_cut(root):
        """The recorder as the next boot finds it: the cut file gone, RAM (/tmp) lost."""
        (root / "sim" / "cut").unlink(missing_ok=True)
        shutil.rmtree(root / "tmp", ignore_errors=True)
        (root / "tmp").mkdir()

    def cut_run(self, root, profile, scenario, cut):
        """Runs the update with a cut at operation `cut`; returns (status, verdict, boot)."""
        (root / "sim" / "cut").write_text(f"{int(cut)}\n")
        status, out = self.update(root, scenario)
        self.after_cut(root)
        verdict, boot = self.verdict(root, profile, scenario)
        return status, verdict, boot, out

    @staticmethod
    def drop(root):
        for dev in (root / "dev").glob("*"):
            if dev.is_file() and not dev.name.startswith("."):
                dev.unlink()
        shutil.rmtree(root, ignore_errors=True)


def nominal_ms(ops, nor=False):
    """Nominal flash time of operations: NAND 2 ms per 128 KiB block erase and 0.25 ms per 2 KiB
    page; NOR 500 ms per 64 KiB block erase and 12 us per byte programmed."""
    total = 0.0
    for kind, _, _, length in ops:
        if nor:
            total += (500.0 * length / 0x10000) if kind == "E" else 0.012 * length
        else:
            total += (2.0 * length / 0x20000) if kind == "E" else 0.25 * -(-length // 2048)
    return total

