"""Imported by the Python part of the signed-package benchmarks (checked_source_bench.sh,
signature_bench.sh), run from the tree's top folder: the simulated recorder of one run."""
import os
import shutil
import subprocess


def make_recorder(work, way, keyed, n):
    """Makes the recorder of round n of a way, WORK/rec-WAY-key-N (WORK/rec-WAY-nokey-N), of
    profile 0 with the release build's updater; with keyed, the run's key (WORK/bench.pub, made by
    signed_bench_package of signed_bench.sh) in its /etc/update/keys. Returns its folder."""
    rec = os.path.join(work, f"rec-{way}-{'key' if keyed else 'nokey'}-{n}")
    subprocess.run(["build/sim/updsim", "create", rec, "--profile", "0", "--exe", "build/update"],
                   check=True, stdout=subprocess.DEVNULL)
    if keyed:
        os.makedirs(os.path.join(rec, "etc/update/keys"))
        shutil.copy(os.path.join(work, "bench.pub"), os.path.join(rec, "etc/update/keys/bench.pem"))
    return rec
