// archive_seeds.cpp -- writes the seed corpus of the archive fuzz target:
// small archives made by `vla create` in every method (stored, enciphered,
// key-adjusted, implode, Huffman, ADPCM mono and stereo, a chain), one
// appended behind a program, and one with several locales of a name.
//   archive_seeds DIR
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/vla/vla.h"

// Puts its input files into the directory given on the command line, then calls the archive tool's
// entry point in this process once for each row of a table, on an argument list built here. The
// attach step reads the implode archive, so it has to follow that loop. The inputs are deleted
// last, which leaves the archives. A failed tool run is counted and not fatal, so the remaining
// seeds are still made.
static void Write(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

static std::string Wave(int channels)
{
    // Only the first 16 bytes and the data tag of the 44-byte header are set. The samples ramp
    // from -13000 to 13700, inside 16 bits: at i = 44 the value is 22 * 300 - 13000 = -6400.
    std::string w(44 + 1500 * 2 * channels, '\0');
    std::memcpy(&w[0], "RIFF....WAVEfmt ", 16);
    std::memcpy(&w[36], "data", 4);
    for (size_t i = 44; i + 1 < w.size(); i += 2) {
        int v = (int)((i / 2) % 90) * 300 - 13000;
        w[i] = (char)(v & 0xFF);
        w[i + 1] = (char)((v >> 8) & 0xFF);
    }
    return w;
}

static int Vla(std::vector<std::string> args)
{
    args.insert(args.begin(), "vla");
    std::vector<char *> argv;
    // The pointers aim into args, which must not change until VlaMain returns.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    return VlaMain((int)argv.size(), argv.data());
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: archive_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::string text;
    for (int i = 0; i < 120; i++)
        text += "line " + std::to_string(i) + " of the seed text, some words again\n";
    Write(dir + "/text.txt", text);
    Write(dir + "/mono.wav", Wave(1));
    Write(dir + "/stereo.wav", Wave(2));
    const std::string t = dir + "/text.txt";
    const struct {
        const char *name;
        std::vector<std::string> options;
        std::string input;
    } seeds[] = {
        {"stored", {}, t},
        {"enciphered", {"-e"}, t},
        {"adjusted", {"-k"}, t},
        {"implode", {"-m", "implode"}, t},
        {"implode-enciphered", {"-k", "-m", "implode"}, t},
        {"huffman", {"-m", "huffman"}, t},
        {"chain", {"-e", "-m", "mask:huffman+implode"}, t},
        {"adpcm-mono", {"-m", "adpcm-mono"}, dir + "/mono.wav"},
        {"adpcm-stereo", {"-k", "-m", "adpcm-stereo"}, dir + "/stereo.wav"},
        {"locales", {"--as", "x", t, "-l", "0x407", "--as", "x"}, t},
    };
    int failures = 0;
    for (const auto &seed : seeds) {
        /* Inputs relative to the corpus directory: create refuses absolute
         * archive names. */
        auto relative = [&](const std::string &path) {
            // rfind from position 0 tests only the start: with dir "out", out/text.txt becomes
            // text.txt and -m stays as it is.
            return path.rfind(dir + "/", 0) == 0 ? path.substr(dir.size() + 1) : path;
        };
        std::vector<std::string> args = {"create", "--sector-size", "512", dir + "/seed-" + seed.name + ".vla",
                                         "-C", dir};
        for (const std::string &option : seed.options)
            args.push_back(relative(option));
        args.push_back(relative(seed.input));
        // Adds 1 for a nonzero status, since != binds before +=.
        failures += Vla(args) != 0;
    }
    Write(dir + "/program.bin", std::string(700, 'P'));
    failures += Vla({"attach", dir + "/program.bin", dir + "/seed-implode.vla", dir + "/seed-attached.vla"}) != 0;
    for (const char *input : {"text.txt", "mono.wav", "stereo.wav", "program.bin"})
        std::remove((dir + "/" + input).c_str());
    return failures == 0 ? 0 : 1;
}
