// bird-tool: build a .bird image from a description, or print one.
//   bird-tool build DESCRIPTION|- OUTPUT
//   bird-tool print IMAGE
//   bird-tool payload DESCRIPTION|- OUTPUT   (the expanded payload, uncompressed)
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ImageDescription.h"
#include "ImagePrinter.h"
#include "ImageWriter.h"

namespace {

// Exit code 2 marks a usage error, as distinct from 1 for a failed command.
int usage() {
    std::cerr << "usage: bird-tool build DESCRIPTION|- OUTPUT\n"
                 "       bird-tool payload DESCRIPTION|- OUTPUT\n"
                 "       bird-tool print IMAGE\n";
    return 2;
}

// "-" reads the description from standard input.
birdtool::ImageDescription readDescription(const std::string& name) {
    if (name == "-") return birdtool::ParseDescription(std::cin);
    std::ifstream in(name);
    if (!in) throw std::runtime_error("cannot read '" + name + "'");
    return birdtool::ParseDescription(in);
}

}  // namespace

int main(int argc, char** argv) {
    // Every command takes at least one argument.
    if (argc < 3) return usage();
    std::string command = argv[1];
    try {
        // Argument counts are checked per command; a wrong count falls through to the usage
        // message at the end.
        if ((command == "build" || command == "payload") && argc == 4) {
            auto description = readDescription(argv[2]);
            auto bytes =
                command == "build" ? birdtool::BuildImage(description) : birdtool::BuildPayload(description);
            birdtool::WriteFileAtomically(argv[3], bytes);
            return 0;
        }
        if (command == "print" && argc == 3) {
            std::ifstream in(argv[2], std::ios::binary);
            if (!in) throw std::runtime_error(std::string("cannot read '") + argv[2] + "'");
            // The extra parentheses keep this a variable rather than a function declaration; the
            // whole file is read in binary mode.
            std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Exit code 1 when the printer found any problem.
            return birdtool::PrintImage(file, std::cout) ? 0 : 1;
        }
    } catch (const std::exception& e) {
        // Failures while parsing, building or writing end up here and exit with 1.
        std::cerr << "bird-tool: " << e.what() << "\n";
        return 1;
    }
    return usage();
}
