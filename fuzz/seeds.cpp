// seeds.cpp -- writes the seed corpus of every fuzz target from the
// project's own encoders and tool: implode streams in both literal modes
// and every dictionary, Huffman streams of every type, ADPCM blocks mono
// and stereo at every level, dispatcher chains, archives of every method
// with and without "(attributes)", signed archives, script archives,
// scripts, registry files written by the store and error texts.
//   fuzz_seeds ROOT SIGNING_KEY.pem REGISTRY_SAMPLES_DIR
// Each target's seeds go to ROOT/TARGET/seed-*.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vla/vla.h"
#include "vellum/comp/comp.h"
#include "vellum/comp/huffman.h"
#include "vellum/comp/implode.h"
#include "vellum/os/posix/registry_store.h"

// Builds starting inputs for the fuzz targets by running the library's encoders, the archive tool
// and the registry writer on generated data. Small generators make text, binary and sample inputs;
// three stages turn these into codec streams, archives and text files and hand them to one
// function that files them by target. The prefix bytes of a codec seed have to agree with how its
// target reads them. The stages share the root path, which must be set and its directory made
// before the first one runs, and the failure count, which lets later seeds be written after an
// error.
static std::string g_root;
// Raised by Fail and read once, at the end of main, where any failure turns the exit status into
// 1.
static int g_failures;

static void Fail(const std::string &what)
{
    std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
    g_failures++;
}

static std::string Dir(const std::string &target)
{
    std::string dir = g_root + "/" + target;
    // The result is ignored because the directory usually exists after the first seed of a target.
    // mkdir makes one level only, so g_root has to be there already.
    mkdir(dir.c_str(), 0755);
    return dir;
}

static void Write(const std::string &path, const std::string &bytes)
{
    // A failed open leaves the stream in a failed state, so the one test on write below catches
    // that as well.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), (std::streamsize)bytes.size()))
        Fail("cannot write " + path);
}

static std::string Read(const std::string &path)
{
    // A file that cannot be opened gives an empty string and no failure of its own; a caller that
    // needs the file has to test for that, as TextSeeds does.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

static void Seed(const std::string &target, const std::string &name, const std::string &bytes)
{
    Write(Dir(target) + "/seed-" + name, bytes);
}

static std::string Big16(unsigned value)
{
    // High byte first, the order in which comp_decompress and comp_huffman put their first two
    // bytes together: 2630 is 0x0A46 and gives 0A 46. Bits above the low 16 are dropped.
    return std::string{(char)((value >> 8) & 0xFF), (char)(value & 0xFF)};
}

/* ---- inputs ---------------------------------------------------------- */

static std::string Text(size_t lines)
{
    std::string text;
    for (size_t i = 0; i < lines; i++)
        text += "line " + std::to_string(i) + " of the seed text, some words again\r\n";
    return text;
}

/* Bytes with short repeats and every byte value, so matches of all
 * lengths and literals outside the text range both occur. */
static std::string Binary(size_t size)
{
    std::string bytes(size, '\0');
    // A fixed start value, so each run writes the same bytes and the seeds built from them do not
    // change.
    unsigned state = 12345;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245u + 12345u;
        // In each round of 97 bytes the first 40 are copies, once 300 bytes exist to copy from.
        // The top four bits of state give 0 to 15, so the source lies 285 to 300 bytes back and is
        // already written. The other bytes come from the middle of state.
        bytes[i] = (i % 97 < 40 && i >= 300) ? bytes[i - 300 + (state >> 28)] : (char)(state >> 16);
    }
    return bytes;
}

/* 16-bit little-endian samples: a slow wave with a faster one on top. */
static std::string Samples(size_t count, int channels)
{
    std::string s(count * 2 * channels, '\0');
    for (size_t i = 0; i < count * channels; i++) {
        // Both channels share the slow ramp, and the second gets the fast part at twice the
        // height. The extremes are -13000 and 13700 + 12 * 150 * 2 = 17300, so the value fits 16
        // bits.
        int v = (int)((i / channels) % 90) * 300 - 13000 + (int)((i * 7) % 13) * 150 * (int)(i % channels + 1);
        s[2 * i] = (char)(v & 0xFF);
        s[2 * i + 1] = (char)((v >> 8) & 0xFF);
    }
    return s;
}

static std::string Wave(int channels)
{
    std::string w(44, '\0');
    std::memcpy(&w[0], "RIFF....WAVEfmt ", 16);
    std::memcpy(&w[36], "data", 4);
    return w + Samples(1500, channels);
}

/* ---- codec streams ---------------------------------------------------- */

static std::string Implode(const std::string &input, unsigned mode, unsigned dictionary)
{
    static char work[VIMPLODE_IMPLODE_WORK_SIZE];
    // Room for output that grows: twice the input, plus 64 bytes so that even an empty input has
    // somewhere to put its stream.
    std::string packed(input.size() * 2 + 64, '\0');
    CURSORREC cursor = {(BYTE *)&packed[0], 0, (DWORD)packed.size(), (const BYTE *)input.data(), 0,
                        (DWORD)input.size()};
    if (implode(VCompReadInput, VCompWriteOutput, work, &cursor, &mode, &dictionary) != VIMPLODE_RESULT_OK)
        Fail("implode refused its arguments");
    // outputPos is the number of bytes the write callback has stored, which makes it the length of
    // the stream.
    packed.resize(cursor.outputPos);
    return packed;
}

static void CodecSeeds()
{
    const std::string text = Text(60), binary = Binary(3000);
    const std::string mono = Samples(1800, 1), stereo = Samples(900, 2);
    const std::string inputs[] = {text, binary};

    /* explode: the capacity code, then the stream; one seed also with a
     * destination too small for the stream's output. */
    for (unsigned mode = 0; mode <= 1; mode++)
        for (unsigned dictionary = 1024; dictionary <= 4096; dictionary *= 2)
            for (size_t i = 0; i < 2; i++) {
                std::string stream = Implode(inputs[i], mode, dictionary);
                std::string name = std::to_string(mode) + "-" + std::to_string(dictionary) + "-" + std::to_string(i);
                // The target takes 64 << (first byte % 11) as its capacity: 10 gives 65536 bytes,
                // ample for either input.
                Seed("comp_explode", name, std::string(1, (char)10) + stream);
                // Code 3 gives a capacity of 512 bytes against 2630 bytes of text or 3000 of
                // binary, so the output is cut.
                if (mode == 1 && dictionary == 4096)
                    Seed("comp_explode", name + "-cut", std::string(1, (char)3) + stream);
            }
    Seed("comp_explode", "empty-input", std::string(1, (char)4) + Implode("", 0, 1024));

    /* Huffman: every type over text, bytes and samples. */
    for (DWORD type = 0; type < VCOMP_HUFFMAN_TYPES; type++) {
        // Type 0 gets the binary bytes, types 1 to 5 the text and types from 6 up the 16-bit
        // samples.
        const std::string &input = type == 0 ? binary : (type >= 6 ? mono : text);
        std::string coded(input.size() * 2 + 64, '\0');
        DWORD size = VCompHuffmanEncode(&coded[0], (DWORD)coded.size(), input.data(), (DWORD)input.size(), type);
        coded.resize(size);
        // The target doubles this number to get its capacity. Half the input plus one always
        // covers the whole output, also for an odd size: 2630 bytes of text give 1316, so 2632
        // bytes of room. The type 2 cut below allows 200 bytes only.
        Seed("comp_huffman", "type" + std::to_string(type), Big16((unsigned)input.size() / 2 + 1) + coded);
        if (type == 2)
            Seed("comp_huffman", "type2-cut", Big16(100) + coded);
    }

    /* ADPCM: both channel counts at every shift the levels use. */
    for (DWORD channels = 1; channels <= 2; channels++)
        for (DWORD shift = 4; shift <= 6; shift++) {
            const std::string &input = channels == 1 ? mono : stereo;
            std::string coded(input.size() + 64, '\0');
            DWORD size = VCompAdpcmEncode(&coded[0], (DWORD)coded.size(), input.data(), (DWORD)input.size(),
                                          channels, shift);
            // This test has to come before the resize, which would otherwise lengthen the string
            // with zero bytes and pass them off as encoder output.
            if (size > coded.size()) {
                Fail("ADPCM block did not fit");
                continue;
            }
            coded.resize(size);
            std::string name = (channels == 1 ? "mono" : "stereo") + std::to_string(shift);
            Seed("comp_adpcm", name, Big16((unsigned)input.size()) + coded);
        }

    /* The dispatcher: every method alone and the chains the tool makes. */
    const struct {
        const char *name;
        DWORD mask, type, level;
        const std::string *input;
    } sectors[] = {
        {"huffman", VCOMP_HUFFMAN, 0, 0, &text},
        {"huffman-ascii", VCOMP_HUFFMAN, VCOMP_TYPE_ASCII, 0, &text},
        {"implode", VCOMP_IMPLODE, 0, 0, &binary},
        {"implode-ascii", VCOMP_IMPLODE, VCOMP_TYPE_ASCII, 0, &text},
        {"huffman-implode", VCOMP_HUFFMAN | VCOMP_IMPLODE, VCOMP_TYPE_ASCII, 0, &text},
        {"mono0", VCOMP_ADPCM_MONO | VCOMP_HUFFMAN, 0, 0, &mono},
        {"mono1", VCOMP_ADPCM_MONO | VCOMP_HUFFMAN, 0, 1, &mono},
        {"mono3", VCOMP_ADPCM_MONO | VCOMP_HUFFMAN, 0, 3, &mono},
        {"mono-alone", VCOMP_ADPCM_MONO, 0, 2, &mono},
        {"stereo2", VCOMP_ADPCM_STEREO | VCOMP_HUFFMAN, 0, 2, &stereo},
        {"stereo0", VCOMP_ADPCM_STEREO | VCOMP_HUFFMAN, 0, 0, &stereo},
        {"stereo-alone", VCOMP_ADPCM_STEREO, 0, 3, &stereo},
        {"mono-huffman-implode", VCOMP_ADPCM_MONO | VCOMP_HUFFMAN | VCOMP_IMPLODE, 0, 2, &mono},
    };
    for (const auto &s : sectors) {
        const std::string input = s.input->substr(0, 4096);
        std::string sector(input.size() * 2 + 64, '\0');
        // Goes in as the room in sector and comes back as the packed length.
        DWORD length = (DWORD)sector.size();
        if (!VCompCompress(&sector[0], &length, input.data(), (DWORD)input.size(), s.mask, s.type, s.level)) {
            Fail(std::string("VCompCompress failed for ") + s.name);
            continue;
        }
        sector.resize(length);
        // The target's capacity is the sector length plus this number, so the sum is the original
        // size: 3600 bytes packed into 1000 would give 2600. A sector no smaller than its input
        // gets 0, as the unsigned difference would wrap.
        unsigned extra = input.size() > length ? (unsigned)(input.size() - length) : 0;
        Seed("comp_decompress", s.name, Big16(extra) + sector);
    }

    /* The round trip: its selector byte picks mode, dictionary and type. */
    for (unsigned selector : {0u, 3u, 5u, 0x11u, 0x3Eu, 0x43u})
        for (size_t i = 0; i < 2; i++)
            Seed("comp_roundtrip", std::to_string(selector) + "-" + std::to_string(i),
                 std::string(1, (char)selector) + inputs[i].substr(0, 1500));
    Seed("comp_roundtrip", "samples", std::string(1, (char)0x30) + mono.substr(0, 2000));
}

/* ---- archives --------------------------------------------------------- */

static int Vla(std::vector<std::string> args)
{
    args.insert(args.begin(), "vla");
    std::vector<char *> argv;
    // By reference, since argv must point into the strings of args and not into a loop copy. args
    // is not touched again before VlaMain returns.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    return VlaMain((int)argv.size(), argv.data());
}

static void ArchiveSeeds(const std::string &signingKey)
{
    // A scratch directory beside the targets' own, removed at the end of this function.
    const std::string work = Dir("work");
    /* Inputs by names relative to the work directory (-C), so that the
     * archives hold short names of their own and no path of this machine. */
    const std::string t = "text.txt", bin = "binary.bin", monoWave = "mono.wav", stereoWave = "stereo.wav";
    Write(work + "/" + t, Text(120));
    Write(work + "/" + bin, Binary(5000));
    Write(work + "/" + monoWave, Wave(1));
    Write(work + "/" + stereoWave, Wave(2));
    // Has to exist before the next write, because opening a file for output does not create its
    // directory.
    mkdir((work + "/sub").c_str(), 0755);
    Write(work + "/sub/b.bin", Binary(700));
    // archive_load looks up prepatch.lst by name in each archive it opens, so the two script
    // archives give that lookup something to find.
    Write(work + "/prepatch.lst", "Extract a.txt\r\nextract sub\\b.bin\r\nDelete old.txt\r\nExecute run.exe\r\n");
    const struct {
        const char *name;
        // These go ahead of the inputs and may hold files too. In "mixed", text.txt follows the
        // implode method, binary.bin the Huffman method, and the wave file from inputs lands
        // behind adpcm-mono.
        std::vector<std::string> options;
        std::vector<std::string> inputs;
        bool sign;
    } archives[] = {
        {"stored", {}, {t}, false},
        {"stored-bare", {"--no-attributes", "--no-names"}, {t}, false},
        {"enciphered", {"-e"}, {t}, false},
        {"adjusted", {"-k"}, {t}, false},
        {"implode", {"-m", "implode"}, {t}, false},
        {"implode-1024", {"--implode-dict", "1024", "-m", "implode"}, {bin}, false},
        {"implode-2048-text", {"--text", "--implode-dict", "2048", "-m", "implode"}, {t}, false},
        {"implode-enciphered", {"-k", "-m", "implode"}, {t}, false},
        {"huffman", {"-m", "huffman"}, {t}, false},
        {"huffman-noattr", {"--no-attributes", "-m", "huffman"}, {bin}, false},
        {"chain", {"-e", "-m", "mask:huffman+implode"}, {t}, false},
        {"adpcm-mono0", {"--adpcm-level", "0", "-m", "adpcm-mono"}, {monoWave}, false},
        {"adpcm-mono3", {"--adpcm-level", "3", "-m", "adpcm-mono"}, {monoWave}, false},
        {"adpcm-stereo", {"-k", "-m", "adpcm-stereo"}, {stereoWave}, false},
        {"adpcm-stereo1-noattr", {"--no-attributes", "--adpcm-level", "1", "-m", "adpcm-stereo"}, {stereoWave}, false},
        {"locales", {"--as", "x", t, "-l", "0x407", "--as", "x"}, {t}, false},
        {"mixed", {"-m", "implode", t, "-m", "huffman", bin, "-m", "adpcm-mono"}, {monoWave}, false},
        {"signed", {"-m", "implode"}, {t}, true},
        {"signed-noattr", {"--no-attributes", "-e"}, {bin}, true},
        {"signed-script", {"-m", "implode"}, {"prepatch.lst", t, "sub/b.bin"}, true},
        {"script", {}, {"prepatch.lst", bin, "sub"}, false},
    };
    std::vector<std::string> made, signedOnes;
    for (const auto &a : archives) {
        const std::string path = work + "/" + a.name + ".vla";
        // The row "adjusted" becomes: create --sector-size 512 ROOT/work/adjusted.vla -C ROOT/work
        // -k text.txt. With sectors this small the 5290 bytes of text.txt span 11 of them, the
        // last holding 170 bytes.
        std::vector<std::string> args = {"create", "--sector-size", "512", path, "-C", work};
        args.insert(args.end(), a.options.begin(), a.options.end());
        args.insert(args.end(), a.inputs.begin(), a.inputs.end());
        // A row that fails here or at signing is left out of both lists, so no seed is copied from
        // it.
        if (Vla(args) != 0) {
            Fail(std::string("vla create failed for ") + a.name);
            continue;
        }
        // Signing works on the archive at its own path, so the copies read from that path further
        // down carry the signature.
        if (a.sign && Vla({"sign", "--key", signingKey, path}) != 0) {
            Fail(std::string("vla sign failed for ") + a.name);
            continue;
        }
        // Signed archives join this list as well, so they seed the open, load and tool targets in
        // addition to archive_auth.
        made.push_back(a.name);
        if (a.sign)
            signedOnes.push_back(a.name);
    }
    Write(work + "/program.bin", std::string(700, 'P'));
    // Needs signed.vla from the loop above. The result goes into both lists, which gives the
    // signature check an archive that does not begin at the start of its file.
    if (Vla({"attach", work + "/program.bin", work + "/signed.vla", work + "/attached.vla"}) == 0)
        made.push_back("attached"), signedOnes.push_back("attached");
    else
        Fail("vla attach failed");

    // When nothing fails, made holds the 21 rows and the attached archive, which comes to 66 seeds
    // over the three targets.
    for (const std::string &name : made) {
        const std::string bytes = Read(work + "/" + name + ".vla");
        for (const char *target : {"archive_open", "archive_load", "vla_tool"})
            Seed(target, name + ".vla", bytes);
    }
    for (const std::string &name : signedOnes)
        Seed("archive_auth", name + ".vla", Read(work + "/" + name + ".vla"));
    // The counterpart of the signed seeds: an archive that never went through the sign command.
    Seed("archive_auth", "unsigned.vla", Read(work + "/stored.vla"));
    // Comes last because the seeds above are read from this directory.
    std::system(("rm -rf '" + work + "'").c_str());
}

/* ---- scripts, registry files, error texts ----------------------------- */

static void TextSeeds(const std::string &registrySamples)
{
    // a.txt, sub\b.bin and c.dat are the names in the archive that prepatch_script builds for
    // itself, so these extractions refer to files it really holds. Renaming them there means
    // changing this seed too.
    Seed("prepatch_script", "commands", "Extract a.txt\r\nextract sub\\b.bin\r\nEXTRACT c.dat\r\nDelete a.txt\r\nExecute run.exe\r\n");
    Seed("prepatch_script", "refused", "Delete ..\\x\nExtract C:\\x\nExecute a:b\nDelete NUL\nCopy x\nExtract\n");
    Seed("prepatch_script", "spacing", "  Extract   a.txt  \r\n\r\n;comment\r\n\tDelete\tsub\\old.txt\r\nExecute \"run me.exe\" -x\r\n");
    Seed("prepatch_script", "devices", "Delete con .log\nDelete aux.\nExtract COM1.txt\nDelete LPT9\nExtract sub\\\\b.bin\n");

    // The store has to start zeroed, as RegStoreAddKey adds to whatever it holds.
    REGSTORE store = {};
    // Set by RegStoreAddKey to the key just added; the values that follow go to that key until the
    // next call.
    REGSTOREKEY *key = NULL;
    BOOL created = FALSE;
    const BYTE binary[] = {0x00, 0xFF, 0x10, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                           15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const DWORD number = 0x12345678;
    RegStoreAddKey(&store, "Software\\Farcall\\Ironvale 2", &key, &created);
    RegStoreSetValue(key, "", REG_SZ, "default", 8);
    // Quotes, backslashes, a line break and a byte above 0x7F in one string, to exercise the
    // quoting in the text form. sizeof counts the ending zero as part of the value.
    const char path[] = "C:\\Games\\Ironvale \"2\"\r\n\xE9";
    RegStoreSetValue(key, "InstallPath", REG_SZ, path, sizeof(path));
    RegStoreSetValue(key, "Version", REG_DWORD, &number, 4);
    RegStoreSetValue(key, "Blob", REG_BINARY, binary, sizeof(binary));
    // The ten characters without their ending zero, unlike the strings above.
    RegStoreSetValue(key, "Expand", REG_EXPAND_SZ, "%WINDIR%\\x", 10);
    // The size is given by hand because the data has zeros inside: 4 + 4 bytes for the two strings
    // and 1 for the zero that ends the list.
    RegStoreSetValue(key, "List", REG_MULTI_SZ, "one\0two\0\0", 9);
    RegStoreSetValue(key, "Empty", REG_BINARY, NULL, 0);
    // 0x20 is none of the standard registry types, so the writer has to carry the type number
    // along with the data.
    RegStoreSetValue(key, "Odd", 0x20, "\x01\x02", 2);
    RegStoreAddKey(&store, "Software\\Farcall\\Empty Key", &key, &created);
    BYTE *text = NULL;
    size_t size = 0;
    if (RegStoreFormat(&store, "HKEY_CURRENT_USER", &text, &size) == ERROR_SUCCESS)
        Seed("reg_parse", "store.reg", std::string((const char *)text, size));
    else
        Fail("RegStoreFormat failed");
    // The text is a block of its own that the caller releases, apart from the store. After a
    // failed format the pointer may still be NULL, which free accepts.
    free(text);
    RegStoreFree(&store);
    // Written by hand for syntax that edits a registry: a value and a key marked for deletion with
    // a minus, hex data continued on a second line, a comment, the root in lower case and a dword
    // of one digit.
    Seed("reg_parse", "edits.reg",
         "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\A]\r\n\"x\"=-\r\n@=\"d\"\r\n"
         "\"long\"=hex:01,02,\\\r\n  03,04\r\n[-HKEY_CURRENT_USER\\Software\\A\\B]\r\n"
         "; comment\r\n[hkey_current_user]\r\n\"n\"=dword:0\r\n");
    for (const char *sample : {"wine-export.reg"}) {
        std::string bytes = Read(registrySamples + "/" + sample);
        if (bytes.empty())
            Fail(std::string("no registry sample ") + sample);
        Seed("reg_parse", sample, bytes);
    }

    // errlog_text expects a CR before each bare LF only: the first line break gains one, the CR LF
    // after data.vla stays as it is, and the two LFs at the end become two CR LF pairs.
    Seed("errlog_text", "box", "The archive could not be read.\nFile: patch\\data.vla\r\nError 1244\n\n");
    // The line writer's cut at 1021 falls among the 1500 x's. The text writer turns 2501 LFs into
    // 5002 bytes, so its output is longer than the target's 4096-byte read buffer. The percent
    // sequences must come out unchanged, which shows that the text is not used as a format.
    Seed("errlog_text", "long", std::string(1500, 'x') + "\n" + std::string(2500, '\n') + "%s%n%x");
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: fuzz_seeds ROOT SIGNING_KEY.pem REGISTRY_SAMPLES_DIR\n");
        return 2;
    }
    g_root = argv[1];
    // Must come before the stages, since Dir creates only the level below it. An existing
    // directory is fine, and its old seeds of the same names are overwritten.
    mkdir(g_root.c_str(), 0755);
    CodecSeeds();
    ArchiveSeeds(argv[2]);
    TextSeeds(argv[3]);
    return g_failures == 0 ? 0 : 1;
}
