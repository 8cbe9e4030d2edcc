#!/usr/bin/env python3
"""What a boot after a power cut starts, with and without the rescue set-up, on the simulated
recorder; and what the set-up costs.

Usage: rescue_cuts.py [--cuts N] [--jobs J] [--uboot] [BUILD_DIR [NOR_BUILD_DIR]]
       (defaults: 50 cuts, 6 jobs, build and build-nor3; a missing NOR build is left out)

For profile 0 (NAND, BUILD_DIR) and profile 3 (32 MiB NOR with two environment copies,
NOR_BUILD_DIR: a build configured with UPDATE_PLATFORM_KEY=3, as tests/stages/40-nor.sh makes
it), an `all` update (profile 3: with its slave processor's kernel and program) and a boot-loader
update (profile 3: with the slave's boot loader) run once without a cut;
then N cuts evenly spread over its flash operations and a cut at every operation on the
environment copies, each on a fresh recorder, each judged by the simulator's boot-loader model
(`updsim boot`): the old firmware, the new one, a mix of the two (whole kernel and program of
different updates), the rescue image, or nothing. A recorder that boots the rescue image then
runs `update -resume`, which must leave every partition equal to its sub-image. Cuts inside the
boot loader's own write (its partition erased or partly written) are counted apart: nothing in
flash behind the boot loader can help there.

With --uboot, first a real boot loader's verdict beside the model's after cuts of profile 0
(tests/e2e/uboot_judge.py: Debian's U-Boot for QEMU's virt machine boots from the partitions a
cut left; it lays out profile 0's partitions only).

The cost: the operations on the environment copies and their nominal flash time (NAND 2 ms per
128 KiB block erase and 0.25 ms per 2 KiB page; NOR 0.5 s per 64 KiB block erase and 12 us per
byte), beside the whole update's, measured side by side in the same run.
"""
import argparse
import collections
import concurrent.futures
import importlib.util
import pathlib
import shutil
import tempfile

TOP = pathlib.Path(__file__).resolve().parents[1]
_spec = importlib.util.spec_from_file_location("rescue_kit", TOP / "tests" / "e2e" / "rescue_kit.py")
rk = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rk)
_spec = importlib.util.spec_from_file_location("uboot_judge", TOP / "tests" / "e2e" / "uboot_judge.py")
uj = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(uj)

ENV = {"/dev/mtd2", "/dev/mtd7", "/dev/mtd8"}
# The NOR profile with two environment copies (profile 4 has one: the set-up is refused there).
NOR_PROFILE = 3
KINDS = ("old", "new", "mixed", "rescue", "unbootable")


def compiled_key(build):
    """The profile key a build tree was configured with (its CMake cache)."""
    cache = pathlib.Path(build) / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.exists() else ():
        if line.startswith("UPDATE_PLATFORM_KEY:"):
            return int(line.split("=", 1)[1])
    return None


def in_loader(profile, op):
    kind, dev, offset, _ = op
    return dev == "/dev/mtd1" or (rk.PROFILES[profile].nor and dev == "/dev/mtd0" and offset < 0x40000)


def loader_span(profile, ops):
    idx = [i for i, op in enumerate(ops) if in_loader(profile, op)]
    return (idx[0], idx[-1]) if idx else None


def one_cut(build, work, profile, scenario, setup, cut, span):
    kit = rk.Kit(build)
    root = kit.create(pathlib.Path(work) / f"p{profile}-{scenario}-{int(setup)}-{cut}", profile,
                      scenario, setup=setup)
    try:
        status, verdict, boot, out = kit.cut_run(root, profile, scenario, cut)
        if status != 137:
            return cut, "no-cut", False, f"status {status}"
        completed = None
        if verdict == "rescue":
            st, out = kit.run(root, "update", "-resume", sleep_scale=0.01)
            completed = st == 0 and kit.firmware(root, profile, scenario) == "new" and \
                kit.boot(root)["boot"] == "kernel"
        if boot["env"] == "built-in":
            return cut, "no-env", False, "both environment copies invalid"
        torn_loader = span is not None and span[0] <= cut <= span[1] and boot["bootloader"] != "whole"
        return cut, verdict, torn_loader, completed
    finally:
        kit.drop(root)


def sweep(build, work, profile, scenario, setup, cuts, jobs):
    kit = rk.Kit(build)
    ref = kit.create(pathlib.Path(work) / f"ref-{profile}-{scenario}-{int(setup)}", profile,
                     scenario, setup=setup)
    status, out = kit.update(ref, scenario)
    if status != 0:
        raise SystemExit(f"reference update failed ({profile} {scenario} {setup}):\n{out[-2000:]}")
    ops = kit.flash_ops(ref)
    kit.drop(ref)
    span = loader_span(profile, ops)
    points = kit.cut_points(ops, cuts)
    results = []
    with concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        futures = [pool.submit(one_cut, build, work, profile, scenario, setup, c, span)
                   for c in points]
        for f in futures:
            results.append(f.result())
    return ops, results


def uboot_table(build, work, even):
    """U-Boot's verdict (tests/e2e/uboot_judge.py) beside the model's after cuts of an `all`
    update of profile 0 with the set-up: evenly spread ones and, in each of the four copy rewrites
    of the variable, its first erase and a write in its middle."""
    work = pathlib.Path(work) / "uboot"
    work.mkdir()
    kit = rk.Kit(build, kernels=uj.kernels(work))
    ref = kit.create(work / "ref", 0, "all")
    status, out = kit.update(ref, "all")
    ops = kit.flash_ops(ref)
    kit.drop(ref)
    cuts = {(2 * i + 1) * len(ops) // (2 * even) for i in range(even)}
    runs = []
    for i, op in enumerate(ops):
        if op[1] in ENV and runs and runs[-1][0] == op[1] and runs[-1][2] == i - 1:
            runs[-1][2] = i
        elif op[1] in ENV:
            runs.append([op[1], i, i])
    for dev, first, last in runs:
        writes = [i for i in range(first, last + 1) if ops[i][0] == "W"]
        cuts |= {first, writes[len(writes) // 2]}
    rows, agree = [], 0
    for cut in sorted(cuts):
        root = kit.create(work / f"c{cut}", 0, "all")
        _, verdict, boot, _ = kit.cut_run(root, 0, "all", cut)
        uj.bank(root, work / "bank.bin", work)
        kit.drop(root)
        got = uj.judge(work / "bank.bin")
        env = {"/dev/mtd2": "main", "/dev/mtd7": "backup"}.get(boot["env"], "built-in")
        same = boot["boot"] == got["boot"] and env == got["env"]
        agree += same
        kind, dev, offset, length = ops[cut]
        rows.append((cut, f"{kind} {dev} {offset:#x}+{length:#x}", f"{env} / {boot['boot']}",
                     f"{got['env']} / {got['boot']} / {got['kernel']}", "yes" if same else "NO"))
    print(f"U-Boot (qemu_arm) judging {len(rows)} cuts of an `all` update of profile 0 "
          f"({len(ops)} flash operations), the set-up present:")
    print("| cut at | operation | model: env / boot | U-Boot: env / boot / kernel started | agree |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(str(x) for x in row) + " |")
    print(f"agreement: {agree} of {len(rows)}")
    print()
    return len(rows) - agree


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cuts", type=int, default=50)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--uboot", action="store_true",
                    help="also let U-Boot judge cuts of profile 0 (u-boot-qemu, qemu-system-arm)")
    ap.add_argument("builds", nargs="*")
    args = ap.parse_args()
    builds = [pathlib.Path(b).resolve() for b in args.builds] or [TOP / "build", TOP / "build-nor3"]
    targets = [(0, builds[0])]
    if len(builds) > 1 and (builds[1] / "sim" / "updsim").exists():
        targets.append((NOR_PROFILE, builds[1]))
    for profile, build in targets:
        if compiled_key(build) != profile:
            raise SystemExit(f"{build} is not configured for profile key {profile} "
                             f"(UPDATE_PLATFORM_KEY={compiled_key(build)})")
    work = tempfile.mkdtemp(prefix="rescue-cuts-")
    rows, costs, problems = [], [], []
    try:
        if args.uboot and uboot_table(builds[0], work, 8) != 0:
            problems.append("U-Boot and the model disagree")
        for profile, build in targets:
            for scenario in ("all", "uboot"):
                refs = {}
                for setup in (False, True):
                    ops, results = sweep(build, work, profile, scenario, setup, args.cuts,
                                         args.jobs)
                    refs[setup] = ops
                    count = collections.Counter(v for _, v, _, _ in results)
                    loader = sum(1 for _, v, t, _ in results if v == "unbootable" and t)
                    env_cuts = sum(1 for c, _, _, _ in results if ops[c][1] in ENV)
                    done = [c for c, v, _, ok in results if v == "rescue"]
                    failed = [c for c, v, _, ok in results if v == "rescue" and not ok]
                    problems += [f"profile {profile} {scenario}: rescue run failed after cut {c}"
                                 for c in failed]
                    problems += [f"profile {profile} {scenario}: cut {c}: {ok}"
                                 for c, v, _, ok in results if v in ("no-cut", "no-env")]
                    rows.append((profile, scenario, "yes" if setup else "no", len(ops),
                                 len(results), env_cuts, *(count[k] for k in KINDS), loader,
                                 f"{len(done) - len(failed)}/{len(done)}"))
                nor = rk.PROFILES[profile].nor
                with_env = [op for op in refs[True] if op[1] in ENV]
                base_env = [op for op in refs[False] if op[1] in ENV]
                costs.append((profile, scenario, len(refs[False]), len(refs[True]),
                              len(with_env) - len(base_env),
                              rk.nominal_ms(refs[False], nor), rk.nominal_ms(refs[True], nor),
                              rk.nominal_ms(with_env, nor) - rk.nominal_ms(base_env, nor)))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("| profile | update | set-up | flash ops | cuts | of them on the environment | "
          "old | new | mixed | rescue | unbootable | of them in the boot loader's write | "
          "rescue runs completed |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(str(x) for x in row) + " |")
    print()
    print("| profile | update | flash ops without / with the set-up | the two extra environment "
          "rewrites: ops | nominal time without / with | the two rewrites | share of the update |")
    print("|---|---|---|---|---|---|---|")
    for p, s, n0, n1, extra, t0, t1, textra in costs:
        print(f"| {p} | {s} | {n0} / {n1} | {extra} | {t0:.0f} ms / {t1:.0f} ms | "
              f"{textra:.0f} ms | {textra / t1:.1%} |")
    for line in problems:
        print("PROBLEM:", line)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main())
