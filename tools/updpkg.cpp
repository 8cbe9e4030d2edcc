// updpkg: builds, inspects, verifies and unpacks firmware packages (Program.bin).
//
// It uses the updater's own package code (table reader, unpacker, checksum, version-text split,
// platform profiles), so a package it accepts is one the updater reads the same way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/package_types.h"
#include "common/profiles.h"
#include "package/crc.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/reader.h"
#include "package/signature.h"
#include "package/signer.h"
#include "package/ver_cmp.h"
#include "package/writer.h"
#include "platform/device.h"

namespace {

// Command-line tool for firmware package files: main picks a command by its first word, and that
// command parses the rest and returns the exit code. A build collects options from the command
// line and manifests into one BuildArgs, turns roles into slots once everything is read, writes to
// a temporary file, signs or digests it there and renames it into place. The info and verify
// commands share OpenForReading and ComputeCrc, so they judge a package from the same data;
// extract shares LoadPackage with them. Failures go through Fail, which prints to standard error
// and gives exit code 1, while wrong usage gives 2.
const char kUsage[] =
    "usage: updpkg build -o OUT [options]   build a package\n"
    "         --inner TEXT --skip TEXT --pub TEXT   version-text fields 1, 2, 3\n"
    "         --version-text RAW                   the whole version text as given (no checksum)\n"
    "         --compat 'A$B'                       compatibility list\n"
    "         --profile K                          profile whose roles name the slots (default 0)\n"
    "         --role ROLE=FILE[@FLASHOFF]          sub-image by role: uboot config kernel program\n"
    "                                              web slave-uboot slave-kernel slave-program\n"
    "                                              tvconfig updater (W+3) oem (W+5)\n"
    "         --slot N=FILE[@FLASHOFF]             sub-image by slot number\n"
    "         --name N=NAME                        entry name of slot N (default: file name)\n"
    "         --count N                            table entries (default: highest slot + 1)\n"
    "         --bad-crc                            write a checksum that does not match\n"
    "         --manifest FILE                      options from a file, one 'option value' a line\n"
    "         --key PRIVATE.pem                    sign the package as part of the build\n"
    "         --no-digest                          without --key: no digest block (the\n"
    "                                              package as earlier tools made it)\n"
    "       updpkg info PKG [--profile K] [--key PUBLIC.pem]...\n"
    "                                       head, table with the roles of profile K (default 0),\n"
    "                                       checksum, signature; with --profile a pre-flight\n"
    "                                       against that profile\n"
    "       updpkg verify PKG [--key PUBLIC.pem]...\n"
    "                                       exit 0 only when the checksum matches, a digest block\n"
    "                                       matches and, with keys, the package is signed by one\n"
    "                                       of them\n"
    "       updpkg sign --key PRIVATE.pem PKG   sign a package in place\n"
    "       updpkg keygen PRIVATE.pem PUBLIC.pem  make an ECDSA P-256 key pair (PEM files)\n"
    "       updpkg extract PKG SLOT OUT     copy one sub-image into a file\n";

// Ties the role word typed by the user to two separate indexes: iRole picks the slot in the
// profile, iLayoutKind picks the partition in that profile's flash layout. They are kept apart
// because a sub-image can have a slot without having a partition.
struct ROLE_NAME_S {
    const char *pszName;
    int iRole;        // PLATFORM_PART_*, or one of the two relative slots below
    int iLayoutKind;  // FLASH_PART_*, -1 when the sub-image has no partition
};
// Both values are negative so that they cannot be taken for an index into astPart. RoleSlot must
// test for them before it indexes that array.
constexpr int kRoleUpdater = -1;
constexpr int kRoleOem = -2;

// Build looks names up here and info walks the table to label slots and run the pre-flight, so a
// new row takes effect in all three places. The row order is also the order of the roles in the
// output of info.
const ROLE_NAME_S g_astRoles[] = {
    {"uboot", PLATFORM_PART_UBOOT, FLASH_PART_UBOOT},
    {"config", PLATFORM_PART_CONFIG, FLASH_PART_CONFIG},
    {"kernel", PLATFORM_PART_KERNEL, FLASH_PART_KERNEL},
    {"program", PLATFORM_PART_PROGRAM, FLASH_PART_PROGRAM},
    {"web", PLATFORM_PART_WEB, FLASH_PART_WEB},
    {"slave-uboot", PLATFORM_PART_SLAVE_UBOOT, FLASH_PART_SLAVE_UBOOT},
    {"slave-kernel", PLATFORM_PART_SLAVE_KERNEL, FLASH_PART_SLAVE_KERNEL},
    {"slave-program", PLATFORM_PART_SLAVE_PROGRAM, FLASH_PART_SLAVE_PROGRAM},
    {"tvconfig", PLATFORM_PART_TVCONFIG, FLASH_PART_TVCONFIG},
    {"updater", kRoleUpdater, -1},
    {"oem", kRoleOem, -1},
};

// Returns 1 so that a command can print its message and leave in one statement, as in return
// Fail(...). Functions that return bool must not use it that way, since 1 would read as success.
int Fail(const std::string &strMsg) {
    std::fprintf(stderr, "updpkg: %s\n", strMsg.c_str());
    return 1;
}

// The package code reports on standard output, as the updater's log does ("sub image count 4").
// The tool prints only its own report: while it calls in, those lines are kept aside, and they
// go to standard error only when the call failed (they say why).
class PackageCodeLines {
public:
    // The flush comes before descriptor 1 is swapped: text the tool has already printed but that
    // is still buffered would otherwise land in the temporary file. When the file or the saved
    // descriptor cannot be made, nothing is redirected and the lines go to standard output as
    // usual.
    PackageCodeLines() {
        std::fflush(stdout);
        m_pFile = std::tmpfile();
        m_iSaved = m_pFile ? ::dup(1) : -1;
        if (m_iSaved >= 0) ::dup2(::fileno(m_pFile), 1);
    }
    // Ends the capture; with bFailed the lines kept go to standard error.
    void End(bool bFailed) {
        // A null file means that the capture has ended already or never began. This makes End safe
        // to repeat, which the destructor relies on after an explicit call.
        if (m_pFile == nullptr) return;
        // Pushes lines still held in the stdio buffer into the temporary file while descriptor 1
        // points there. After the dup2 below they would come out on the real standard output.
        std::fflush(stdout);
        if (m_iSaved >= 0) {
            ::dup2(m_iSaved, 1);
            ::close(m_iSaved);
            m_iSaved = -1;
        }
        // Descriptor 1 and the temporary file share one file offset after the dup2, so after the
        // capture it stands behind the last line. The rewind is needed to read the lines from
        // their start.
        if (bFailed) {
            std::rewind(m_pFile);
            char acBuf[4096];
            size_t ulLen = 0;
            while ((ulLen = std::fread(acBuf, 1, sizeof(acBuf), m_pFile)) > 0) {
                std::fwrite(acBuf, 1, ulLen, stderr);
            }
        }
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
    // Reached without an End call only when a scope is left early, so that case counts as a
    // failure and the kept lines are shown. After a normal End this does nothing.
    ~PackageCodeLines() { End(true); }
    PackageCodeLines(const PackageCodeLines &) = delete;
    PackageCodeLines &operator=(const PackageCodeLines &) = delete;

private:
    FILE *m_pFile = nullptr;
    int m_iSaved = -1;
};

// Accepts decimal, hex and octal, since base 0 lets the prefix decide: "4096" and "0x1000" both
// give 4096, and "010" gives 8. The whole text must be used up, so "12k" is refused. On failure
// *pulValue is left as it was.
bool ParseU32(const std::string &strText, uint32_t *pulValue) {
    if (strText.empty()) return false;
    // strtoull reports an overflow through errno and does not clear it on success, so an old value
    // must be removed first.
    errno = 0;
    char *pszEnd = nullptr;
    unsigned long long ull = std::strtoull(strText.c_str(), &pszEnd, 0);
    // strtoull accepts a minus sign and wraps the number around, hence the separate test for '-'.
    // The limit is tested on the 64-bit value, before the cast could cut 0x100000001 down to 1.
    if (errno != 0 || *pszEnd != '\0' || ull > 0xFFFFFFFFull || strText[0] == '-') return false;
    *pulValue = static_cast<uint32_t>(ull);
    return true;
}

// Gives null for an unknown key, so callers test one pointer instead of a status and an output
// value.
PLATFORM_INFO_S *Profile(uint32_t ulKey) {
    PLATFORM_INFO_S *pstInfo = nullptr;
    if (UPDATE_GetPlatformInfoByKey(ulKey, &pstInfo) != 0) return nullptr;
    return pstInfo;
}

// Slot of a role in a profile; -1 when the profile has no such role.
long long RoleSlot(const PLATFORM_INFO_S *pstInfo, const ROLE_NAME_S &stRole) {
    if (stRole.iRole == kRoleUpdater) return UPDATE_UpdaterSlot(pstInfo);
    if (stRole.iRole == kRoleOem) return UPDATE_OemSlot(pstInfo);
    const PLATFORM_PART_S &stPart = pstInfo->astPart[stRole.iRole];
    // A null device path marks a partition that this profile does not have; its slot number must
    // not be used then. The result is a long long so that -1 stays distinct from every 32-bit slot
    // number.
    if (stPart.pszDevPath == nullptr) return -1;
    return stPart.ulSlot;
}

// A file beside a target path that takes the target's name on Commit, and is removed otherwise.
class TempFile {
public:
    // The temporary file lies in the target's own folder, so that the rename in Commit stays on
    // one file system and replaces the target in a single step. The descriptor is closed at once;
    // later steps open the file by its path.
    explicit TempFile(const std::string &strTarget) : m_strTarget(strTarget) {
        m_strPath = strTarget + ".updpkg-XXXXXX";
        // mkstemp writes the chosen name over the six X characters, so m_strPath itself holds the
        // real path afterwards.
        int iFd = ::mkstemp(m_strPath.data());
        if (iFd < 0) {
            // An empty path is the one mark for "no file to remove": Ok reports it as a failure
            // here, and the destructor skips its unlink.
            m_strPath.clear();
            return;
        }
        // The mode a newly created file gets (mkstemp makes it 0600).
        mode_t uiMask = ::umask(0);
        ::umask(uiMask);
        ::fchmod(iFd, 0644 & ~uiMask);
        ::close(iFd);
    }
    // Covers each way out of a build before Commit has succeeded, such as a failed write or a
    // failed signature.
    ~TempFile() {
        if (!m_strPath.empty()) ::unlink(m_strPath.c_str());
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    bool Ok() const { return !m_strPath.empty(); }
    const std::string &Path() const { return m_strPath; }
    int Commit() {
        // When the rename fails the path is kept, so the destructor still removes the temporary
        // file.
        if (::rename(m_strPath.c_str(), m_strTarget.c_str()) != 0) return -1;
        // The old name no longer belongs to this object after the rename. Clearing it keeps the
        // destructor from unlinking whatever may have that name later.
        m_strPath.clear();
        return 0;
    }

private:
    std::string m_strTarget;
    std::string m_strPath;
};

// Reads a key file (at most 64 KiB); 0, or 1 after the message.
int ReadKeyFile(const std::string &strPath, std::string *pstrText) {
    std::ifstream in(strPath, std::ios::binary);
    if (!in) return Fail("cannot read key " + strPath + ": " + std::strerror(errno));
    std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exactly 65536 bytes still pass. The caller's string is set only after this test, so it stays
    // unchanged on failure.
    if (strText.size() > 64 * 1024) return Fail(strPath + " is too large to be a key file");
    *pstrText = std::move(strText);
    return 0;
}

// ---- build ------------------------------------------------------------------------------------

struct BuildArgs {
    // Takes the version text, compatibility list and table count directly from the options. Its
    // entries are filled in later by CmdBuild, from astPending and astNames.
    UPDATE_PKG_SPEC_S stSpec;
    std::string strOut;
    uint32_t ulProfile = 0;
    // A sub-image as it was given, before its slot is known. strKey holds a role name when bRole
    // is set and the text of a slot number otherwise. The lookup waits because --profile may
    // follow --role on the command line.
    struct Pending {
        bool bRole;
        std::string strKey;
        std::string strFile;
        uint32_t ulFlash;
    };
    std::vector<Pending> astPending;
    // Pairs of slot and entry name, applied after the entries exist, so that --name may stand
    // before the --slot or --role it refers to.
    std::vector<std::pair<uint32_t, std::string>> astNames;
    std::string strKey;      // private key file: sign the package as part of the build
    bool bNoDigest = false;  // without a key: leave the block's place as it is
};

// FILE[@FLASHOFF]; a relative file is taken from strBase.
bool ParseSource(const std::string &strValue, const std::string &strBase, std::string *pstrFile,
                 uint32_t *pulFlash) {
    size_t ulAt = strValue.rfind('@');
    *pulFlash = 0;
    std::string strFile = strValue;
    if (ulAt != std::string::npos) {
        if (!ParseU32(strValue.substr(ulAt + 1), pulFlash)) return false;
        strFile = strValue.substr(0, ulAt);
    }
    if (strFile.empty()) return false;
    // Paths in a manifest are taken relative to the manifest's folder. The command line passes an
    // empty base, which leaves the path relative to the working folder.
    if (strFile[0] != '/' && !strBase.empty()) strFile = strBase + "/" + strFile;
    *pstrFile = strFile;
    return true;
}

// Declared ahead because ApplyOption and ReadManifest call each other: a manifest line is an
// option, and one of the options names a manifest.
int ApplyOption(BuildArgs &stArgs, const std::string &strOpt, const std::string &strValue,
                const std::string &strBase, int iDepth);

int ReadManifest(BuildArgs &stArgs, const std::string &strPath, int iDepth) {
    // Stops a manifest that includes itself. The one named on the command line has depth 0 and
    // each inclusion adds 1, so depths 0 to 4 are read and a sixth manifest in a chain is refused.
    if (iDepth > 4) return Fail("manifests nested too deeply");
    std::ifstream in(strPath);
    if (!in) return Fail("cannot read manifest " + strPath);
    size_t ulSlash = strPath.rfind('/');
    std::string strBase = ulSlash == std::string::npos ? "." : strPath.substr(0, ulSlash);
    std::string strLine;
    int iLine = 0;
    while (std::getline(in, strLine)) {
        ++iLine;
        size_t ulStart = strLine.find_first_not_of(" \t");
        // Skips blank lines and lines whose first visible character is '#'. A '#' further on in a
        // line belongs to the value.
        if (ulStart == std::string::npos || strLine[ulStart] == '#') continue;
        strLine = strLine.substr(ulStart);
        // Drops trailing blanks and the carriage return of files with CRLF line ends, which would
        // otherwise become part of a file name or version.
        while (!strLine.empty() &&
               (strLine.back() == ' ' || strLine.back() == '\t' || strLine.back() == '\r')) {
            strLine.pop_back();
        }
        // The option word ends at the first blank and the rest of the line is the value, inner
        // blanks included. The line "pub  1.2 b" becomes the option --pub with the value "1.2 b".
        size_t ulSpace = strLine.find_first_of(" \t");
        std::string strOpt = "--" + strLine.substr(0, ulSpace);
        std::string strValue;
        if (ulSpace != std::string::npos) {
            // A character that is not blank must follow here, because the line's trailing blanks
            // are already gone. The search thus cannot fail and hand npos to substr.
            strValue = strLine.substr(strLine.find_first_not_of(" \t", ulSpace));
        }
        if (ApplyOption(stArgs, strOpt, strValue, strBase, iDepth + 1) != 0) {
            // Adds the file and line to the message already printed. With nested manifests each
            // level adds its own line, innermost first, so the output shows the chain of
            // inclusions.
            return Fail(strPath + ":" + std::to_string(iLine) + ": bad line");
        }
    }
    return 0;
}

// The single place where an option takes effect, for the command line and for manifests alike. A
// repeated option with one value overwrites the earlier one, while --role, --slot and --name add
// to their lists. strBase applies to input paths; the output path is stored as given.
int ApplyOption(BuildArgs &stArgs, const std::string &strOpt, const std::string &strValue,
                const std::string &strBase, int iDepth) {
    UPDATE_PKG_SPEC_S &stSpec = stArgs.stSpec;
    if (strOpt == "--inner") stSpec.strInner = strValue;
    else if (strOpt == "--skip") stSpec.strSkipped = strValue;
    else if (strOpt == "--pub") stSpec.strPub = strValue;
    else if (strOpt == "--compat") stSpec.strCompatList = strValue;
    else if (strOpt == "--version-text") {
        // The flag is kept beside the text so that an empty raw text still differs from no raw
        // text at all.
        stSpec.bRawVersion = true;
        stSpec.strRawVersion = strValue;
    } else if (strOpt == "--bad-crc") stSpec.bBadCrc = true;
    else if (strOpt == "--no-digest") stArgs.bNoDigest = true;
    else if (strOpt == "-o" || strOpt == "--out" || strOpt == "--output") stArgs.strOut = strValue;
    else if (strOpt == "--key") {
        std::string strPath = strValue;
        if (!strPath.empty() && strPath[0] != '/' && !strBase.empty())
            strPath = strBase + "/" + strPath;
        stArgs.strKey = strPath;
    } else if (strOpt == "--profile") {
        if (!ParseU32(strValue, &stArgs.ulProfile)) return Fail("bad profile " + strValue);
    } else if (strOpt == "--count") {
        if (!ParseU32(strValue, &stSpec.ulFileCount)) return Fail("bad count " + strValue);
    } else if (strOpt == "--role" || strOpt == "--slot") {
        // Splits at the first '=', so a file name may itself contain '='. In "kernel=a=b.bin" the
        // key is "kernel" and the file is "a=b.bin".
        size_t ulEq = strValue.find('=');
        if (ulEq == std::string::npos) return Fail(strOpt + " needs KEY=FILE[@FLASHOFF]");
        BuildArgs::Pending stPending{strOpt == "--role", strValue.substr(0, ulEq), "", 0};
        if (!ParseSource(strValue.substr(ulEq + 1), strBase, &stPending.strFile,
                         &stPending.ulFlash)) {
            return Fail("bad source " + strValue);
        }
        stArgs.astPending.push_back(stPending);
    } else if (strOpt == "--name") {
        size_t ulEq = strValue.find('=');
        uint32_t ulSlot = 0;
        if (ulEq == std::string::npos || !ParseU32(strValue.substr(0, ulEq), &ulSlot)) {
            return Fail("--name needs SLOT=NAME");
        }
        stArgs.astNames.emplace_back(ulSlot, strValue.substr(ulEq + 1));
    } else if (strOpt == "--manifest") {
        std::string strPath = strValue;
        if (!strPath.empty() && strPath[0] != '/' && !strBase.empty())
            strPath = strBase + "/" + strPath;
        // Passes the depth on unchanged, since ReadManifest adds the 1 when it applies its lines.
        return ReadManifest(stArgs, strPath, iDepth);
    } else {
        return Fail("unknown option " + strOpt);
    }
    return 0;
}

// Consulted for the command line, where the parser must know whether the next word belongs to the
// option. A new flag without a value has to be listed here, or it swallows the word after it.
bool TakesNoValue(const std::string &strOpt) {
    return strOpt == "--bad-crc" || strOpt == "--no-digest";
}

// Works in phases: read all options, resolve slots, attach names, check the version fields, read
// the key, then write. Everything that can be refused from the options alone is refused before a
// file is created.
int CmdBuild(int argc, char **argv) {
    BuildArgs stArgs;
    for (int i = 0; i < argc; ++i) {
        std::string strOpt = argv[i];
        std::string strValue;
        size_t ulEq = strOpt.find('=');
        // Accepts the joined form, so "--pub=1.2" equals "--pub 1.2". The options --role, --slot
        // and --name are left out because an '=' is part of their value; they take the next word
        // instead.
        if (strOpt.rfind("--", 0) == 0 && ulEq != std::string::npos &&
            strOpt.substr(0, ulEq) != "--role" && strOpt.substr(0, ulEq) != "--slot" &&
            strOpt.substr(0, ulEq) != "--name") {
            strValue = strOpt.substr(ulEq + 1);
            strOpt = strOpt.substr(0, ulEq);
        } else if (!TakesNoValue(strOpt)) {
            if (i + 1 >= argc) return Fail(strOpt + " needs a value");
            strValue = argv[++i];
        }
        if (ApplyOption(stArgs, strOpt, strValue, "", 0) != 0) return 1;
    }
    if (stArgs.strOut.empty()) return Fail("build needs -o OUT");
    PLATFORM_INFO_S *pstInfo = nullptr;
    for (const auto &stPending : stArgs.astPending) {
        UPDATE_PKG_ENTRY_S stEntry;
        stEntry.strSourcePath = stPending.strFile;
        stEntry.ulFlashOffset = stPending.ulFlash;
        if (stPending.bRole) {
            // The profile is looked up at the first role and then kept. A build that uses slot
            // numbers alone therefore never needs a valid profile.
            if (pstInfo == nullptr && (pstInfo = Profile(stArgs.ulProfile)) == nullptr) {
                return Fail("no profile " + std::to_string(stArgs.ulProfile));
            }
            const ROLE_NAME_S *pstRole = nullptr;
            for (const auto &stRole : g_astRoles) {
                if (stPending.strKey == stRole.pszName) pstRole = &stRole;
            }
            if (pstRole == nullptr) return Fail("unknown role " + stPending.strKey);
            long long llSlot = RoleSlot(pstInfo, *pstRole);
            if (llSlot < 0) {
                return Fail("profile " + std::to_string(stArgs.ulProfile) + " has no role " +
                            stPending.strKey);
            }
            stEntry.ulSlot = static_cast<uint32_t>(llSlot);
        } else if (!ParseU32(stPending.strKey, &stEntry.ulSlot) || stEntry.ulSlot > 100000) {
            return Fail("bad slot " + stPending.strKey);
        }
        stArgs.stSpec.astEntry.push_back(stEntry);
    }
    for (const auto &stName : stArgs.astNames) {
        bool bFound = false;
        // Goes through all entries without stopping at a match, so entries that share a slot all
        // get the name. A slot with no entry is an error, which catches a mistyped number.
        for (auto &stEntry : stArgs.stSpec.astEntry) {
            if (stEntry.ulSlot == stName.first) {
                stEntry.strName = stName.second;
                bFound = true;
            }
        }
        if (!bFound)
            return Fail("--name for slot " + std::to_string(stName.first) + " without a sub-image");
    }
    // A '$' inside a field splits the version text at another place: the updater would read a
    // public version and checksum other than the ones given, and the package would fail its own
    // verify.
    const std::pair<const char *, const std::string *> astField[] = {
        {"--inner", &stArgs.stSpec.strInner},
        {"--skip", &stArgs.stSpec.strSkipped},
        {"--pub", &stArgs.stSpec.strPub}};
    for (const auto &stField : astField) {
        // The fields do not matter when a raw version text is given, and that text is expected to
        // hold its own '$' signs. Otherwise a public version "1$2" would be read back as version
        // "1" with checksum field "2".
        if (!stArgs.stSpec.bRawVersion && stField.second->find('$') != std::string::npos) {
            return Fail(std::string(stField.first) +
                        " holds '$', which separates the fields of the version text");
        }
    }
    std::string strKey;
    // The key is read before the temporary file is made, so an unreadable key ends the build with
    // nothing to clean up.
    if (!stArgs.strKey.empty() && ReadKeyFile(stArgs.strKey, &strKey) != 0) return 1;

    // The package is made beside OUT and takes its name only once it is whole (and signed): a
    // failed build leaves nothing at OUT, and an earlier file there stays as it was.
    TempFile stTemp(stArgs.strOut);
    if (!stTemp.Ok())
        return Fail("cannot create a file beside " + stArgs.strOut + ": " + std::strerror(errno));
    std::string strErr;
    if (UPDATE_WritePackage(stArgs.stSpec, stTemp.Path().c_str(), &strErr) != 0)
        return Fail(strErr);
    std::string strKeyId;
    // Signing works on the temporary file, so a package that could not be signed never appears
    // under the output name.
    if (!strKey.empty() &&
        UPDATE_SignPackage(stTemp.Path().c_str(), strKey, &strErr, &strKeyId) != 0) {
        return Fail("cannot sign: " + strErr);
    }
    // Without a key the package carries a digest block in the signature's place: every updater
    // that knows it refuses a package whose bytes (the table included) are not the ones built.
    // A package with no place for it is built without one, as before.
    if (strKey.empty() && !stArgs.bNoDigest &&
        UPDATE_DigestPackage(stTemp.Path().c_str(), &strErr) != 0) {
        // A missing digest block is a note and not an error: the build goes on and still returns
        // 0. A failed signature, in contrast, ends the build, because the user asked for it.
        std::fprintf(stderr, "updpkg: note: built without a digest block: %s\n", strErr.c_str());
    }
    // From here on the package exists under its final name. Any new step that can fail or that
    // changes the bytes belongs above this line.
    if (stTemp.Commit() != 0)
        return Fail("cannot rename to " + stArgs.strOut + ": " + std::strerror(errno));
    if (!strKeyId.empty()) std::printf("signed with key %s\n", strKeyId.c_str());
    return 0;
}

// ---- reading ----------------------------------------------------------------------------------

struct Package {
    std::string strPath;
    uint64_t ullSize = 0;
    UPDATE_HEAD_S stHead{};
    uint32_t ulDeclaredCount = 0;
    // Owned by this struct and freed by its destructor. Pass a Package by reference or pointer: a
    // copy would hold the same pointer and the table would be freed twice.
    UPDATE_FILE_TABLE_S *pstTable = nullptr;
    ~Package() { UPDATE_FreeFileTable(pstTable); }
};

// Reads head and table through the updater's reader; refuses what the updater would misread.
int LoadPackage(const char *pszPath, Package *pstPkg, bool bStrict = true) {
    pstPkg->strPath = pszPath;
    UniqueFd fd(::open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(std::string("cannot open ") + pszPath + ": " + std::strerror(errno));
    struct stat stStat {};
    // Devices, pipes and folders are refused because st_size is used below as the length of the
    // package.
    if (::fstat(fd.Get(), &stStat) != 0 || !S_ISREG(stStat.st_mode)) {
        return Fail(std::string(pszPath) + " is not a regular file");
    }
    pstPkg->ullSize = static_cast<uint64_t>(stStat.st_size);
    // This test comes before the reads, so the head and the count are known to lie inside the
    // file.
    if (pstPkg->ullSize < UPDATE_TABLE_OFFSET) {
        return Fail("truncated package: " + std::to_string(pstPkg->ullSize) +
                    " bytes, the head and count need 2052");
    }
    if (::pread(fd.Get(), &pstPkg->stHead, sizeof(pstPkg->stHead), 0) !=
        static_cast<ssize_t>(sizeof(pstPkg->stHead))) {
        return Fail("cannot read the head");
    }
    unsigned char aucCount[4];
    if (::pread(fd.Get(), aucCount, 4, UPDATE_HEAD_LEN) != 4) return Fail("cannot read the count");
    // The count is stored with its lowest byte first and is put together by hand, so the result
    // does not depend on the machine's byte order. The bytes 04 01 00 00 give 0x104, which is 260.
    pstPkg->ulDeclaredCount = uint32_t{aucCount[0]} | (uint32_t{aucCount[1]} << 8) |
                              (uint32_t{aucCount[2]} << 16) | (uint32_t{aucCount[3]} << 24);
    if (pstPkg->ulDeclaredCount == 0) return Fail("the package has no sub-image table (count 0)");
    // Calculated in 64 bits because the count comes straight from the file: a very large one would
    // wrap around in 32 bits and seem to fit.
    uint64_t ullTableEnd =
        UPDATE_TABLE_OFFSET + uint64_t{pstPkg->ulDeclaredCount} * UPDATE_FILE_INFO_LEN;
    if (bStrict && ullTableEnd > pstPkg->ullSize) {
        return Fail("count " + std::to_string(pstPkg->ulDeclaredCount) +
                    " past the end of the file: the table needs " + std::to_string(ullTableEnd) +
                    " bytes, the file has " + std::to_string(pstPkg->ullSize));
    }
    {
        // The inner block limits the redirection to this one call. End gets true when no table
        // came back, so the reader's own lines then explain the message below.
        PackageCodeLines stLines;
        pstPkg->pstTable = UPDATE_ReadFileTable(pszPath);
        stLines.End(pstPkg->pstTable == nullptr);
    }
    if (pstPkg->pstTable == nullptr) return Fail("the updater cannot read the table");
    if (bStrict) {
        for (uint32_t i = 0; i < pstPkg->pstTable->ulFileCount; ++i) {
            const UPDATE_FILE_INFO_S *pst = UPDATE_GetFileInfo(pstPkg->pstTable, i);
            // A length of 0 marks an empty slot, whose offset means nothing and is not checked.
            if (pst->ulFileLength == 0) continue;
            // The sum needs 64 bits: offset 0xFFFFFF00 plus length 0x200 would wrap to 0x100 in 32
            // bits and pass for a range inside the file.
            if (uint64_t{pst->ulFileOffset} + pst->ulFileLength > pstPkg->ullSize) {
                return Fail("slot " + std::to_string(i) +
                            " runs past the end of the file (offset " +
                            std::to_string(pst->ulFileOffset) + ", length " +
                            std::to_string(pst->ulFileLength) + ", file " +
                            std::to_string(pstPkg->ullSize) + " bytes)");
            }
        }
    }
    return 0;
}

// What info and verify need to judge a package. ulExpected stays 0 when the version text has no
// checksum field, so bHasField is what tells a missing field from a stored 0.
struct CrcState {
    bool bHasField = false;
    uint32_t ulExpected = 0;
    uint32_t ulComputed = 0;
    std::string strField;
    UPDATE_SIG_RESULT_S stSig;  // the signature as the keys given judge it
};

// The checksum and the signature from one read of the package, as the updater reads it.
int ComputeCrc(const Package &stPkg, CrcState *pstCrc,
               const UPDATE_SIG_KEYRING_S &stKeys = UPDATE_SIG_KEYRING_S{}) {
    // The version field of the head may be full to its last byte without a terminator. The extra
    // byte, set to zero here, makes it a valid C string in any case.
    char szVersion[UPDATE_HEAD_VERSION_LEN + 1] = {};
    std::memcpy(szVersion, stPkg.stHead.szVersion, UPDATE_HEAD_VERSION_LEN);
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szVersion, &stFields);
    // The checksum is the fourth field, after the inner, skipped and public ones: in "a$b$c$123"
    // it is 123. With fewer fields there is nothing to compare with.
    pstCrc->bHasField = stFields.uiFieldCount >= 4;
    pstCrc->strField = stFields.szCrc;
    pstCrc->ulExpected = pstCrc->bHasField ? UPDATE_ParseCrcField(stFields.szCrc) : 0;
    UPDATE_PKG_VERDICT_S stVerdict;
    // One pass gives both the checksum and the signature verdict, so both refer to the same
    // reading of the file.
    if (UPDATE_ReadPackageOnce(stPkg.strPath.c_str(), stKeys, &stVerdict) != 0) {
        return Fail("cannot read " + stPkg.strPath + ": " + std::strerror(errno));
    }
    pstCrc->ulComputed = stVerdict.ulCrc;
    pstCrc->stSig = stVerdict.stSig;
    return 0;
}

// Options --key PUBLIC.pem (repeatable; a file may hold several keys) into a key ring.
int ReadPublicKeys(const std::vector<std::string> &astrFiles, UPDATE_SIG_KEYRING_S *pstRing) {
    for (const auto &strFile : astrFiles) {
        std::string strText, strErr;
        if (ReadKeyFile(strFile, &strText) != 0) return 1;
        std::vector<UPDATE_SIG_KEY_S> astKey;
        if (!UPDATE_ParsePublicKeys(reinterpret_cast<const uint8_t *>(strText.data()),
                                    strText.size(), &astKey, &strErr)) {
            return Fail(strFile + ": " + strErr + " (a PEM public key is needed)");
        }
        for (auto &stKey : astKey) {
            // Each key remembers its file, so that SignatureLine can name the file whose key
            // matched.
            stKey.strSource = strFile;
            pstRing->astKey.push_back(std::move(stKey));
        }
        // Set once at least one key file has been read in full. Verify uses it to decide whether a
        // signature is required, so with no --key the ring stays unarmed.
        pstRing->bArmed = true;
    }
    return 0;
}

// The signature line of info and verify.
std::string SignatureLine(const UPDATE_SIG_RESULT_S &stSig, bool bKeys) {
    const std::string strKey = UPDATE_SigKeyIdText(stSig.aucKeyId);
    // With keys the answer is either good or refused; an unsigned package also ends up as refused
    // here.
    if (bKeys) {
        if (stSig.enSig == UPDATE_SIG_GOOD)
            return "good, key " + strKey + " (" + stSig.strKeySource + ")";
        return "REFUSED: " + UPDATE_SigRefusalText(stSig);
    }
    // Must come before the bBlock test: a digest block sets bBlock as well, and the package would
    // otherwise be described as signed.
    if (stSig.enDigest != UPDATE_DIGEST_NONE)
        return "none (the package is not signed; it carries a SHA-256 digest)";
    if (stSig.bBlock) return "signed with key " + strKey + " (not checked: no --key)";
    return "none (the package is not signed)";
}

// The digest line of info and verify (a package with a digest block).
std::string DigestLine(const UPDATE_SIG_RESULT_S &stSig) {
    if (stSig.enDigest == UPDATE_DIGEST_GOOD) return "good (SHA-256 of every byte but the block's)";
    return "REFUSED: " + UPDATE_DigestRefusalText(stSig);
}

std::string HeadText(const char *psz, size_t ulCap) {
    // Fields of the head have a fixed size and may lack a terminator, so the search for one stops
    // at ulCap.
    return std::string(psz, strnlen(psz, ulCap));
}

// Every warning line of info is counted in its last line.
class Warnings {
public:
    // The format attribute lets the compiler check the arguments against the format string. Its
    // positions are 2 and 3 because the hidden object pointer counts as the first argument.
    void operator()(const char *pszFmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, pszFmt);
        std::printf("warning: ");
        std::vprintf(pszFmt, args);
        std::printf("\n");
        va_end(args);
        ++m_uiCount;
    }
    unsigned Count() const { return m_uiCount; }

private:
    unsigned m_uiCount = 0;
};

// The words of info and verify: "PKG [--key PUBLIC.pem]...", and "--profile N" for info.
struct ReadArgs {
    const char *pszPath = nullptr;
    std::vector<std::string> astrKeys;
    bool bProfile = false;
    uint32_t ulProfile = 0;
};

// Reads the words of the command pszCmd (bTakesProfile: "--profile N" is one of them), then the
// public keys into *pstKeys and the package into *pstPkg. 0, or 1 after the message.
int OpenForReading(const char *pszCmd, bool bTakesProfile, int argc, char **argv, ReadArgs *pstArgs,
                   UPDATE_SIG_KEYRING_S *pstKeys, Package *pstPkg) {
    // Options and the package path may come in any order, but a second path is an error. The words
    // are all read before a file is opened, and the keys are loaded before the package, so a bad
    // key is reported first.
    for (int i = 0; i < argc; ++i) {
        std::string strArg = argv[i];
        if (bTakesProfile && strArg == "--profile" && i + 1 < argc) {
            if (!ParseU32(argv[++i], &pstArgs->ulProfile)) return Fail("bad profile");
            pstArgs->bProfile = true;
        } else if (strArg == "--key" && i + 1 < argc) {
            pstArgs->astrKeys.push_back(argv[++i]);
        } else if (pstArgs->pszPath == nullptr) {
            pstArgs->pszPath = argv[i];
        } else {
            return Fail("unexpected argument " + strArg);
        }
    }
    if (pstArgs->pszPath == nullptr) return Fail(std::string(pszCmd) + " needs PKG");
    if (ReadPublicKeys(pstArgs->astrKeys, pstKeys) != 0) return 1;
    return LoadPackage(pstArgs->pszPath, pstPkg) != 0 ? 1 : 0;
}

int CmdInfo(int argc, char **argv) {
    ReadArgs stArgs;
    UPDATE_SIG_KEYRING_S stKeys;
    Package stPkg;
    if (OpenForReading("info", true, argc, argv, &stArgs, &stKeys, &stPkg) != 0) return 1;
    // The roles are those of profile 0 unless another is named: the profile build uses too.
    PLATFORM_INFO_S *pstInfo = Profile(stArgs.ulProfile);
    if (pstInfo == nullptr) return Fail("no profile " + std::to_string(stArgs.ulProfile));
    CrcState stCrc;
    if (ComputeCrc(stPkg, &stCrc, stKeys) != 0) return 1;
    Warnings warn;

    std::string strVersion = HeadText(stPkg.stHead.szVersion, UPDATE_HEAD_VERSION_LEN);
    char szVersion[UPDATE_HEAD_VERSION_LEN + 1] = {};
    // The text is at most UPDATE_HEAD_VERSION_LEN bytes long, so the last byte of the zeroed
    // buffer still ends the string.
    std::memcpy(szVersion, strVersion.data(), strVersion.size());
    UPDATE_VERSION_FIELDS_S stFields{};
    UPDATE_SplitVersionText(szVersion, &stFields);
    // Becomes 1 when the version text has no '$' or when a digest block does not match. Warnings
    // are counted but leave it alone.
    int iRet = 0;
    std::printf("file: %s (%llu bytes)\n", stArgs.pszPath,
                static_cast<unsigned long long>(stPkg.ullSize));
    std::printf("version text: %s\n", strVersion.c_str());
    std::printf(
        "  inner version: %s\n  skipped field: %s\n  public version: %s\n  checksum field: %s\n",
        stFields.szInner, stFields.szSkipped, stFields.szPub,
        stFields.uiFieldCount >= 4 ? stFields.szCrc : "(none)");
    if (strVersion.find('$') == std::string::npos) {
        std::printf("error: the version text has no '$' fields: no public version, no checksum\n");
        iRet = 1;
    } else {
        // The gate orders the public version against the installed one; a version outside the
        // grammar is never newer (refused unless forced), one ending in 'T' always is.
        VERSION_INFO_S stVer{};
        const size_t ulPub = std::strlen(stFields.szPub);
        // The length test guards the index: an empty public version would otherwise read the byte
        // before the text. The 'T' case goes first because such a version counts as newer without
        // being ordered.
        if (ulPub > 0 && stFields.szPub[ulPub - 1] == 'T') {
            warn(
                "public version %s ends in 'T': the updater takes it as newer than any installed version",
                stFields.szPub);
        } else if (!UPDATE_ParseVersion(stFields.szPub, &stVer)) {
            warn(
                "public version \"%s\" does not follow the version grammar: the updater cannot order it and "
                "refuses the package unless forced (-f)",
                stFields.szPub);
        }
    }
    std::string strCompat = HeadText(stPkg.stHead.szCompatList, UPDATE_HEAD_COMPAT_LEN);
    std::printf("compatible boards:");
    std::vector<std::string> astrCompat;
    {
        size_t ulPos = 0;
        // Splits at each '$' and keeps empty pieces, because an empty name is an entry too: "A$$B"
        // gives "A", an empty name printed as a pair of quotes, and "B". An empty list gives one
        // empty name.
        for (;;) {
            size_t ulSep = strCompat.find('$', ulPos);
            astrCompat.push_back(strCompat.substr(
                ulPos, ulSep == std::string::npos ? std::string::npos : ulSep - ulPos));
            const std::string &strName = astrCompat.back();
            // The size is taken after the push, so the first 64 names print plainly and the 65th
            // is the first to get the mark.
            std::printf(" %s%s", strName.empty() ? "\"\"" : strName.c_str(),
                        astrCompat.size() > 64 ? "(ignored: past 64)" : "");
            if (ulSep == std::string::npos) break;
            ulPos = ulSep + 1;
        }
        std::printf("\n");
    }
    if (astrCompat.size() > 64) {
        warn("%zu compatibility names: the updater reads the first 64 only", astrCompat.size());
    }
    for (size_t i = 0; i < astrCompat.size() && i < 64; ++i) {
        if (astrCompat[i].size() > 19) {
            warn(
                "compatibility name %s is longer than 19 characters: the updater compares its first 19 only",
                astrCompat[i].c_str());
        }
    }
    // Finds the table entry that holds the signature or digest block. An offset inside the table
    // is divided by the entry length, so one that lies two entries after the table start gives
    // slot 2. Offsets outside the table, such as the end of the head, give -1.
    const long lBlockSlot =
        stCrc.stSig.lBlockOffset >= static_cast<long>(UPDATE_TABLE_OFFSET) &&
                stCrc.stSig.lBlockOffset < static_cast<long>(UPDATE_SIG_TAIL_OFFSET)
            ? (stCrc.stSig.lBlockOffset - UPDATE_TABLE_OFFSET) / UPDATE_FILE_INFO_LEN
            : -1;
    std::printf("sub-images: %u\n", stPkg.ulDeclaredCount);
    std::printf("  slot %-24s %10s %10s %10s  role\n", "name", "length", "offset", "flash");
    for (uint32_t i = 0; i < stPkg.ulDeclaredCount; ++i) {
        const UPDATE_FILE_INFO_S *pst = UPDATE_GetFileInfo(stPkg.pstTable, i);
        std::string strRoles;
        for (const auto &stRole : g_astRoles) {
            // Several roles can share one slot in a profile, so all matches are collected and
            // joined with commas.
            if (RoleSlot(pstInfo, stRole) == static_cast<long long>(i)) {
                if (!strRoles.empty()) strRoles += ',';
                strRoles += stRole.pszName;
            }
        }
        // The name field of this slot holds the block's bytes and not text, so a label is printed
        // in its place.
        const bool bBlockSlot = stCrc.stSig.bBlock && lBlockSlot == static_cast<long>(i);
        const std::string strName = !bBlockSlot ? HeadText(pst->szFileName, 128)
                                    : stCrc.stSig.enDigest != UPDATE_DIGEST_NONE
                                        ? "(digest block)"
                                        : "(signature block)";
        std::printf("  %4u %-24s %10u 0x%08x 0x%08x  %s\n", i, strName.c_str(), pst->ulFileLength,
                    pst->ulFileOffset, pst->ulFlashOffset, strRoles.c_str());
        // The checksum starts at UPDATE_CRC_START, so it would not notice a change to data before
        // that point. Empty slots are left out because their offset means nothing.
        if (pst->ulFileLength && pst->ulFileOffset < UPDATE_CRC_START) {
            warn("slot %u data starts at %u, below 4096, outside the checksum", i,
                 pst->ulFileOffset);
        }
    }
    std::printf("checksum: expected %u, computed %u: %s\n", stCrc.ulExpected, stCrc.ulComputed,
                stCrc.ulExpected == stCrc.ulComputed ? "match" : "MISMATCH");
    std::printf("signature: %s\n", SignatureLine(stCrc.stSig, stKeys.bArmed).c_str());
    if (stCrc.stSig.enDigest != UPDATE_DIGEST_NONE) {
        std::printf("digest: %s\n", DigestLine(stCrc.stSig).c_str());
        // A digest that does not match changes the exit code even without any key, since checking
        // it needs nothing but the package.
        if (stCrc.stSig.enDigest != UPDATE_DIGEST_GOOD) iRet = 1;
    }
    if (stCrc.stSig.bBlock) {
        std::printf("  block at offset %ld (%s)\n", stCrc.stSig.lBlockOffset,
                    lBlockSlot >= 0
                        ? ("name field of unused slot " + std::to_string(lBlockSlot)).c_str()
                        : "end of the head");
    }

    if (stArgs.bProfile) {
        const FLASH_LAYOUT_S *pstLayout = pstInfo->pstLayout;
        std::printf("pre-flight for profile %u (%s):\n", stArgs.ulProfile,
                    pstInfo->ulFlashType == PLATFORM_FLASH_NOR ? "NOR" : "NAND");
        for (const auto &stRole : g_astRoles) {
            long long llSlot = RoleSlot(pstInfo, stRole);
            // The profile has no such role, so there is nothing to compare and no line is printed.
            if (llSlot < 0) continue;
            const UPDATE_FILE_INFO_S *pst =
                UPDATE_GetFileInfo(stPkg.pstTable, static_cast<uint32_t>(llSlot));
            if (pst->ulFileLength == 0) {
                std::printf("  %-14s slot %-3lld absent\n", stRole.pszName, llSlot);
                continue;
            }
            // The updater and oem roles have no partition to measure against, and a profile may
            // lack a layout. The size is shown then and no fit is judged. The test also keeps -1
            // from being used as an index below.
            if (stRole.iLayoutKind < 0 || pstLayout == nullptr) {
                std::printf("  %-14s slot %-3lld present, %u bytes\n", stRole.pszName, llSlot,
                            pst->ulFileLength);
                continue;
            }
            const FLASH_PART_S &stPart = pstLayout->astPart[stRole.iLayoutKind];
            std::printf("  %-14s slot %-3lld %u bytes into %s (%u bytes at 0x%08x)\n",
                        stRole.pszName, llSlot, pst->ulFileLength,
                        stPart.szName[0] ? stPart.szName : "(no partition)", stPart.ulSize,
                        stPart.ulOffset);
            // A size of 0 means that the layout has no such partition. Skipping here avoids a
            // second, misleading warning that the image does not fit into 0 bytes.
            if (stPart.ulSize == 0) {
                warn("%s: the layout has no partition for this sub-image", stRole.pszName);
                continue;
            }
            // NOR copies go to the whole flash at the flash offset; NAND tools write from the start
            // of the partition.
            uint64_t ullStart = pstInfo->ulFlashType == PLATFORM_FLASH_NOR ? pst->ulFlashOffset
                                                                           : stPart.ulOffset;
            uint64_t ullEnd = ullStart + pst->ulFileLength;
            // The end is exclusive and calculated in 64 bits. A NOR partition at 0x40000 of
            // 0x40000 bytes ends at 0x80000: an image of 0x30000 bytes at 0x60000 fits by size but
            // ends at 0x90000, so it gets the warning about lying outside.
            uint64_t ullPartEnd = uint64_t{stPart.ulOffset} + stPart.ulSize;
            if (pst->ulFileLength > stPart.ulSize) {
                warn("%s: %u bytes do not fit the %u bytes of %s", stRole.pszName,
                     pst->ulFileLength, stPart.ulSize, stPart.szName);
            } else if (pstInfo->ulFlashType == PLATFORM_FLASH_NOR &&
                       (ullStart < stPart.ulOffset || ullEnd > ullPartEnd)) {
                warn("%s: flash offset 0x%08x..0x%08llx lies outside %s (0x%08x..0x%08llx)",
                     stRole.pszName, pst->ulFlashOffset, static_cast<unsigned long long>(ullEnd),
                     stPart.szName, stPart.ulOffset, static_cast<unsigned long long>(ullPartEnd));
            } else if (pstInfo->ulFlashType == PLATFORM_FLASH_NOR && stPart.ulEraseSize &&
                       pst->ulFlashOffset % stPart.ulEraseSize != 0) {
                warn("%s: flash offset 0x%08x is not on an erase block (0x%x)", stRole.pszName,
                     pst->ulFlashOffset, stPart.ulEraseSize);
            }
        }
        // The number covers every warning since the start of info, the ones about version, names
        // and slots included, not just those of the pre-flight.
        std::printf("pre-flight: %u warning(s)\n", warn.Count());
    } else {
        std::printf("%u warning(s)\n", warn.Count());
    }
    return iRet;
}

int CmdVerify(int argc, char **argv) {
    ReadArgs stArgs;
    UPDATE_SIG_KEYRING_S stKeys;
    Package stPkg;
    if (OpenForReading("verify", false, argc, argv, &stArgs, &stKeys, &stPkg) != 0) return 1;
    CrcState stCrc;
    if (ComputeCrc(stPkg, &stCrc, stKeys) != 0) return 1;
    // Every check below runs even after one has failed, so a single run reports all that is wrong.
    // Each may set this to 1 and none sets it back.
    int iRet = 0;
    if (!stCrc.bHasField) {
        std::printf("no checksum field in the version text: expected 0, computed %u\n",
                    stCrc.ulComputed);
    }
    // Without a checksum field the expected value is 0, so the package passes only if its computed
    // checksum happens to be 0 too.
    if (stCrc.ulExpected != stCrc.ulComputed) {
        std::printf("checksum mismatch: expected %u, computed %u\n", stCrc.ulExpected,
                    stCrc.ulComputed);
        iRet = 1;
    } else {
        std::printf("checksum match: %u\n", stCrc.ulComputed);
    }
    std::printf("signature: %s\n", SignatureLine(stCrc.stSig, stKeys.bArmed).c_str());
    // A signature decides the exit code only when the user gave keys to check it with. Without
    // keys the line above merely informs.
    if (stKeys.bArmed && stCrc.stSig.enSig != UPDATE_SIG_GOOD) iRet = 1;
    if (stCrc.stSig.enDigest != UPDATE_DIGEST_NONE) {
        std::printf("digest: %s\n", DigestLine(stCrc.stSig).c_str());
        if (stCrc.stSig.enDigest != UPDATE_DIGEST_GOOD) iRet = 1;
    }
    return iRet;
}

int CmdSign(int argc, char **argv) {
    std::string strKeyFile;
    std::vector<std::string> astrPkgs;
    for (int i = 0; i < argc; ++i) {
        std::string strArg = argv[i];
        if (strArg == "--key" && i + 1 < argc) {
            // A repeated --key replaces the earlier one, since each package is signed with a
            // single key. Every other word is taken as a package path.
            strKeyFile = argv[++i];
        } else {
            astrPkgs.push_back(strArg);
        }
    }
    if (strKeyFile.empty() || astrPkgs.empty()) return Fail("sign needs --key PRIVATE.pem and PKG");
    std::string strKey;
    if (ReadKeyFile(strKeyFile, &strKey) != 0) return 1;
    for (const auto &strPkg : astrPkgs) {
        std::string strErr, strKeyId;
        if (UPDATE_SignPackage(strPkg.c_str(), strKey, &strErr, &strKeyId) != 0) {
            // Stops at the first package that fails. Those before it in the list are signed
            // already and stay so.
            return Fail(strPkg + ": " + strErr);
        }
        std::printf("%s: signed with key %s\n", strPkg.c_str(), strKeyId.c_str());
    }
    return 0;
}

// Writes a new file with the given mode; refuses to replace one. 0, or 1 after the message.
int WriteNewFile(const std::string &strPath, const std::string &strText, mode_t uiMode) {
    // O_EXCL makes the existence test and the creation one step, so a file that appears after the
    // check in CmdKeygen is still not overwritten.
    UniqueFd fd(::open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, uiMode));
    if (!fd) return Fail("cannot create " + strPath + ": " + std::strerror(errno));
    // A short write counts as a failure. The sync and the close are checked too, because a full or
    // faulty disk may report its error only then, and a key file must not be left half written.
    if (::write(fd.Get(), strText.data(), strText.size()) != static_cast<ssize_t>(strText.size()) ||
        ::fsync(fd.Get()) != 0 || fd.Close() != 0) {
        ::unlink(strPath.c_str());
        return Fail("cannot write " + strPath + ": " + std::strerror(errno));
    }
    return 0;
}

int CmdKeygen(int argc, char **argv) {
    if (argc != 2) return Fail("keygen needs PRIVATE.pem PUBLIC.pem");
    const std::string strPrivFile = argv[0], strPubFile = argv[1];
    struct stat stStat {};
    for (const auto &strFile : {strPrivFile, strPubFile}) {
        // lstat does not follow links, so a link whose target is missing also counts as existing.
        // Both names are tested before a key is made, which avoids writing one file and then
        // refusing the other.
        if (::lstat(strFile.c_str(), &stStat) == 0) return Fail(strFile + " exists; not replaced");
    }
    std::string strPriv, strPub, strErr;
    if (UPDATE_MakeKeyPair(&strPriv, &strPub, &strErr) != 0) return Fail(strErr);
    uint8_t aucKeyId[UPDATE_SIG_KEY_ID_LEN];
    std::string strPubAgain;
    // Derives the public key from the private one again, mainly to get the key id printed at the
    // end; the repeated public key text is not used.
    if (UPDATE_PublicKeyOf(strPriv, &strPubAgain, aucKeyId, &strErr) != 0) return Fail(strErr);
    // The private key is readable by its owner only.
    if (WriteNewFile(strPrivFile, strPriv, 0600) != 0) return 1;
    // A private key without its public half is removed again, so a failed run leaves no partial
    // pair. This also covers the same name given twice: the second create fails because the first
    // file exists.
    if (WriteNewFile(strPubFile, strPub, 0644) != 0) {
        ::unlink(strPrivFile.c_str());
        return 1;
    }
    std::printf("key id %s: private key %s, public key %s\n", UPDATE_SigKeyIdText(aucKeyId).c_str(),
                strPrivFile.c_str(), strPubFile.c_str());
    return 0;
}

int CmdExtract(int argc, char **argv) {
    if (argc != 3) return Fail("extract needs PKG SLOT OUT");
    uint32_t ulSlot = 0;
    if (!ParseU32(argv[1], &ulSlot)) return Fail(std::string("bad slot ") + argv[1]);
    Package stPkg;
    if (LoadPackage(argv[0], &stPkg) != 0) return 1;
    const UPDATE_FILE_INFO_S *pst = UPDATE_GetFileInfo(stPkg.pstTable, ulSlot);
    // The entry's fields are read only after this test has shown that the slot lies inside the
    // table.
    if (ulSlot >= stPkg.ulDeclaredCount)
        return Fail("slot " + std::to_string(ulSlot) + " is past the table");
    if (pst->ulFileLength == 0) return Fail("slot " + std::to_string(ulSlot) + " is empty");
    PackageCodeLines stLines;
    // LoadPackage has already checked that offset and length lie inside the file. The unpacker's
    // lines are kept aside as in LoadPackage and appear on standard error when it fails.
    const int iRet = UPDATE_UnpackFile(argv[0], pst->ulFileOffset, pst->ulFileLength, argv[2]);
    stLines.End(iRet != 0);
    return iRet != 0 ? Fail("extract failed") : 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Host paths are used as they are, even when called from inside a simulated recorder's
    // environment.
    ::unsetenv("UPDATE_DEVICE_ROOT");
    // Must follow the unsetenv, so that the reload finds the environment without the variable.
    PLATFORM_ReloadDeviceRoot();
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string strCmd = argv[1];
    // The commands get the words after their own name, so argv[0] inside a command is its first
    // argument and argc may be 0.
    if (strCmd == "build") return CmdBuild(argc - 2, argv + 2);
    if (strCmd == "info") return CmdInfo(argc - 2, argv + 2);
    if (strCmd == "verify") return CmdVerify(argc - 2, argv + 2);
    if (strCmd == "extract") return CmdExtract(argc - 2, argv + 2);
    if (strCmd == "sign") return CmdSign(argc - 2, argv + 2);
    if (strCmd == "keygen") return CmdKeygen(argc - 2, argv + 2);
    if (strCmd == "-h" || strCmd == "--help" || strCmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // An unknown command prints the usage on standard error and returns 2, which scripts can tell
    // from the 1 of a command that ran and failed. An explicit request for help prints to standard
    // output and returns 0.
    std::fputs(kUsage, stderr);
    return 2;
}
