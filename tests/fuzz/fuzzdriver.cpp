// A stand-in for libFuzzer's main, so the suite runs a target under the
// compiler's own sanitizers: every seed file named on the command line,
// then mutations of them (byte changes, cuts, splices and inserted protocol
// tokens) until WD_FUZZ_SECONDS (default 10) have passed. The random seed
// is printed, and WD_FUZZ_SEED repeats a run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds one linked fuzz target, first with each seed unchanged, then with altered copies until a
// deadline. Each pass starts from a fresh copy of a randomly chosen seed, so edits never build up
// from one run to the next. The target's return value is ignored: a failure shows by the target
// ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; i++) {
        std::ifstream f(argv[i], std::ios::binary);
        // A file that cannot be opened still adds a seed, an empty one.
        seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Keeps the list non-empty, since the picks below take a remainder by its size.
    if (seeds.empty())
        seeds.emplace_back();
    for (const std::string& s : seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());

    const char* secondstext = std::getenv("WD_FUZZ_SECONDS");
    const char* seedtext = std::getenv("WD_FUZZ_SEED");
    // Text that is not a number gives 0, and then only the seeds run.
    int seconds = secondstext ? std::atoi(secondstext) : 10;
    uint64_t seed = seedtext ? std::strtoull(seedtext, nullptr, 10)
                             : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::printf("fuzz seed %llu, %d s\n", static_cast<unsigned long long>(seed), seconds);
    // Flushed now because a trap in the target would lose buffered output, and with it the seed.
    std::fflush(stdout);
    std::mt19937_64 random(seed);
    static const char* tokens[] = {"\r\n", "\n", "\r", "{5+}\r\n", "{0}\r\n", "{4294967296}", "{-1+}", "{}",
                                   "\"", "\\", "(", ")", "[", "]", " ", "\0", "\xff", "AUTH LOGIN\r\n",
                                   "LOGIN alice secret\r\n", "a LOGIN alice secret\r\n", "USER alice\r\nPASS secret\r\n",
                                   "AUTHINFO USER alice\r\nAUTHINFO PASS secret\r\n", "\r\n.\r\n", "DATA\r\n",
                                   "a SELECT INBOX\r\n", "b APPEND INBOX {3+}\r\n"};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    unsigned long runs = 0;
    // The clock is read only between runs, so the same random seed gives the same order of inputs
    // but not the same number.
    while (std::chrono::steady_clock::now() < end) {
        std::string s = seeds[random() % seeds.size()];
        int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; e++) {
            // The end counts as a position: a 3-byte string gives 0 to 3, so inserts can append,
            // while a byte change there does nothing.
            size_t at = s.empty() ? 0 : random() % (s.size() + 1);
            switch (random() % 5) {
            case 0:
                if (!s.empty() && at < s.size())
                    s[at] = static_cast<char>(random());
                break;
            case 1:
                // The count is cut at the end: 12 from position 5 of 8 bytes removes 3.
                s.erase(at, random() % 16);
                break;
            case 2: {
                const char* t = tokens[random() % (sizeof tokens / sizeof *tokens)];
                // The "\0" token reads as an empty C string, so it is inserted as one explicit
                // zero byte.
                s.insert(at, t[0] ? std::string(t) : std::string(1, '\0'));
                break;
            }
            case 3: {
                const std::string& other = seeds[random() % seeds.size()];
                size_t from = other.empty() ? 0 : random() % other.size();
                s.insert(at, other.substr(from, random() % 64));
                break;
            }
            default:
                s.insert(at, std::string(random() % 3000, static_cast<char>('a' + random() % 26)));
                break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        ++runs;
    }
    std::printf("%lu runs\n", runs);
    return 0;
}
