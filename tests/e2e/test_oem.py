"""OEM archive and language configuration in whole local updates on the simulated recorder: what
reaches loadtools and flash_tool, and that a hostile or broken archive or capability file
installs nothing of itself while the update goes on."""
import io
import random
import stat
import zipfile

import pytest

# The roles a local "all" update writes on profile 0 (the OEM archive sits at W + 5 with W = 5).
ROLES = ("kernel", "program", "web")

NVRAM = ("BOARD_TYPE=9\nDEVICE_SERIAL_NUMBER=DSN-THIS-DEVICE\nMAC_ADDRESS=00:11:22:33:44:55\n"
         "BOARD_SERIAL_NUMBER=BSN-THIS-BOARD\n")
MANUINFO = "@@\r\nVENDOR:acme\r\nMAC_ADDRESS2:ff:ff:ff:ff:ff:ff\r\nBOARD_SERIAL_NUMBER:x\r\n$$\r\n"
OEM_CFG = "@@\r\nE_CONFIG_VER:1.00\r\nOEM_NAME:acme\r\n$$\r\n"
LOGO = bytes(range(256)) * 8
RES = b"PK-resources-" * 100


def devcap(support, current):
    return (f'<?xml version="1.0"?>\n<DevCap><Custom><ACustomCfg SupportLanguage="{support}"/>'
            f'</Custom><Lang><CurLanguage>{current}</CurLanguage></Lang></DevCap>\n')


def zip_of(entries):
    """entries: list of (name, data) or (name, data, unix_mode)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in entries:
            info = zipfile.ZipInfo(entry[0])
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            mode = entry[2] if len(entry) > 2 else (stat.S_IFREG | 0o644)
            info.external_attr = mode << 16
            z.writestr(info, entry[1])
    return buf.getvalue()


FULL_OEM = [("oem/manuinfo.txt", MANUINFO), ("oem/cfginfo.txt", OEM_CFG),
            ("oem/bootlogo_non.gz", LOGO), ("oem/res.zip", RES)]


@pytest.fixture
def run_local_all(pkgtool, profile0):
    """Runs a local "all" update of a package with the OEM archive (None: no OEM slot entry);
    returns standard output after checking that the update itself went on."""
    def run(rec, oem):
        rnd = random.Random(7)
        imgs = {role: rnd.randbytes(size) for role, size in zip(ROLES, (200000, 300000, 100000))}
        slots = {profile0.SLOT[role]: data for role, data in imgs.items()}
        if oem is not None:
            slots[profile0.SLOT["oem"]] = oem
        rec.write("/data/Program.bin", pkgtool.build(slots, count=profile0.SLOT["oem"] + 1))
        status, out, err = rec.run("update", "-local", "/data", "all", "-w", timeout=120)
        assert status == 0, out + err
        # The update itself went on whatever the OEM step made of the archive.
        for role in ROLES:
            rec.assert_partition(role, imgs[role])
        return out
    return run


def tool_calls(rec):
    return [line for line in rec.journal()
            if line.startswith(("/usr/bin/loadtools", "/usr/bin/flash_tool"))]


def kept_by_device_file(rec):
    return {dev: rec.kept(name) for name, _tool, dev in rec.files()}


def test_full_archive_and_languages_reach_the_loading_tools(recorder, run_local_all):
    rec = recorder(nvram=NVRAM, devcap=devcap(3, 1))
    run_local_all(rec, zip_of(FULL_OEM))
    assert tool_calls(rec) == [
        "/usr/bin/loadtools /tmp/cfginfo.txt CfgInfo",
        "/usr/bin/loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
        "/usr/bin/loadtools /tmp/oem/cfginfo.txt CfgInfo",
        "/usr/bin/flash_tool w /tmp/bootlogo_non.gz",
        "/usr/bin/flash_tool w /tmp/res_compress.tar.gz",
    ]
    kept = kept_by_device_file(rec)
    assert kept["/tmp/cfginfo.txt"] == (
        b"@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n")
    assert len(kept["/tmp/cfginfo.txt"]) == 68
    assert kept["/tmp/oem/manuinfoTmp.txt"] == (
        b"@@\r\nVENDOR:acme\r\nMAC_ADDRESS=00:11:22:33:44:55\nBOARD_SERIAL_NUMBER=BSN-THIS-BOARD\n"
        b"$$\r\n")
    assert kept["/tmp/oem/cfginfo.txt"] == OEM_CFG.encode()
    assert kept["/tmp/bootlogo_non.gz"] == LOGO
    assert rec.read("/tmp/cfginfo.txt") is None
    log = rec.log()
    assert "Get xml language default:1, support:3." in log
    assert "mkdir -p /tmp/oem;unzip -n /tmp/custom.zip -d /tmp ." in log
    assert "load custom failed." not in log


@pytest.mark.parametrize("entries,escapee", [
    ([("oem/cfginfo.txt", OEM_CFG), ("../x", "evil")], "/x"),
    ([("oem/cfginfo.txt", OEM_CFG), ("/x", "evil")], "/tmp/x"),
    ([("oem/cfginfo.txt", OEM_CFG), ("oem/../../etc/passwd", "evil")], "/etc/passwd"),
    ([("oem/cfginfo.txt", OEM_CFG), ("oem/link", "/", stat.S_IFLNK | 0o777)], "/tmp/oem/link"),
])
def test_hostile_archive_installs_nothing_and_the_update_goes_on(
        recorder, entries, escapee, run_local_all):
    rec = recorder(devcap=devcap(3, 1))
    out = run_local_all(rec, zip_of(entries))
    # Only the language configuration was loaded; nothing of the archive.
    assert tool_calls(rec) == ["/usr/bin/loadtools /tmp/cfginfo.txt CfgInfo"]
    assert rec.read(escapee) is None
    assert not rec.path("/tmp/oem").exists()
    log = rec.log()
    assert "tar file /tmp/custom.zip failed." in log
    assert "load custom failed." in log
    assert "refuse archive /tmp/custom.zip" in log
    # The image not installed is named, on the console too.
    named = "image Oem.bin not written (its archive was not loaded); the update goes on without it.\n"
    assert named in log and named in out


@pytest.mark.parametrize("oem", [b"this is not a zip archive\n", zip_of(FULL_OEM)[:-40]],
                         ids=["not-a-zip", "cut-short"])
def test_broken_archive_installs_nothing_and_the_update_goes_on(recorder, oem, run_local_all):
    rec = recorder(devcap=devcap(3, 1))
    run_local_all(rec, oem)
    assert tool_calls(rec) == ["/usr/bin/loadtools /tmp/cfginfo.txt CfgInfo"]
    assert "tar file /tmp/custom.zip failed." in rec.log()


@pytest.mark.parametrize("xml,message", [
    ("<<< this is no XML >>>\x00\x01", None),
    (devcap(5, 1), "Default language(1) is not in support language(5)."),
    ("", "XmlNode is NULL."),
])
def test_unusable_capability_file_loads_no_language(recorder, xml, message, run_local_all):
    rec = recorder(devcap=xml)
    out = run_local_all(rec, zip_of([("oem/cfginfo.txt", OEM_CFG)]))
    assert tool_calls(rec) == ["/usr/bin/loadtools /tmp/oem/cfginfo.txt CfgInfo"]
    if message:
        assert message in out
        assert message in rec.log()


def test_long_manufacturer_lines_and_failing_tools(recorder, run_local_all):
    long_line = "V" * 2000
    manu = f"VENDOR:{long_line}\r\nMAC_ADDRESS:old\r\n{long_line}\r\n"
    rec = recorder(nvram=NVRAM, devcap=devcap(7, 1), tool_exit={"loadtools": 1})
    run_local_all(rec, zip_of([("oem/manuinfo.txt", manu), ("oem/bootlogo_non.gz", LOGO)]))
    assert tool_calls(rec) == [
        "/usr/bin/loadtools /tmp/cfginfo.txt CfgInfo",
        "/usr/bin/loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
        "/usr/bin/flash_tool w /tmp/bootlogo_non.gz",
    ]
    kept = kept_by_device_file(rec)
    assert kept["/tmp/oem/manuinfoTmp.txt"] == (
        f"VENDOR:{long_line}\r\nMAC_ADDRESS=00:11:22:33:44:55\n{long_line}\r\n".encode())
    log = rec.log()
    assert "Failed to load /tmp/cfginfo.txt, 1." in log
    assert "UPDATE_LoadManuInfo failed." in log
    assert rec.read("/tmp/cfginfo.txt") is None
