/*
 * regstore_tool.cpp -- sets and reads registry values through the platform
 * layer, for the Wine interop test (native face only).
 *
 * Reads commands from standard input, one a line, with names and data in
 * hex ("-" for empty) so any byte passes unharmed:
 *   set <key> <name> <type> <data>   create the key below HKEY_CURRENT_USER
 *                                    and set the value; prints "ok" or
 *                                    "err <code>"
 *   get <key> <name>                 prints "ok <type> <data>" or
 *                                    "err <code>"
 * The hive directory is the one the layer picks (VELLUM_REGISTRY_DIR).
 */
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vellum/os/registry.h"

static std::string FromHex(const std::string &hex)
{
    std::string out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

static std::string ToHex(const std::string &bytes)
{
    if (bytes.empty())
        return "-";
    std::string out;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command, keyHex, nameHex;
        in >> command >> keyHex >> nameHex;
        std::string key = FromHex(keyHex), name = FromHex(nameHex);
        HKEY hkey = NULL;
        LONG rc;
        if (command == "set") {
            DWORD type = 0;
            std::string dataHex;
            in >> type >> dataHex;
            std::string data = FromHex(dataHex);
            rc = VOsRegCreateKey(HKEY_CURRENT_USER, key.c_str(), KEY_WRITE, &hkey);
            if (rc == ERROR_SUCCESS) {
                rc = VOsRegSetValue(hkey, name.c_str(), type, data.data(), (DWORD)data.size());
                VOsRegCloseKey(hkey);
            }
            if (rc == ERROR_SUCCESS)
                std::cout << "ok\n";
            else
                std::cout << "err " << rc << "\n";
        } else if (command == "get") {
            rc = VOsRegOpenKey(HKEY_CURRENT_USER, key.c_str(), KEY_READ, &hkey);
            DWORD type = 0, size = 0;
            std::vector<char> buffer;
            if (rc == ERROR_SUCCESS) {
                rc = VOsRegQueryValue(hkey, name.c_str(), NULL, NULL, &size);
                buffer.resize(size + 1);
                if (rc == ERROR_SUCCESS)
                    rc = VOsRegQueryValue(hkey, name.c_str(), &type, buffer.data(), &size);
                VOsRegCloseKey(hkey);
            }
            if (rc == ERROR_SUCCESS)
                std::cout << "ok " << type << " " << ToHex(std::string(buffer.data(), size)) << "\n";
            else
                std::cout << "err " << rc << "\n";
        } else {
            std::cout << "err bad command\n";
        }
    }
    return 0;
}
