// CBFlib reading, gzip expansion and the truth-file reader of the generator tests.
#include "tests/generator/tests/test_support.hpp"

#include <cbf.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>
#include <zlib.h>

namespace qem::generator::testing {

// Turns files left by the programs under test into values that a test can compare. Frames pass
// through file_bytes first, so gzipped and plain ones take the same way, and CBFlib then reads
// them from memory. The truth file and the keyword file are split into words by plain text
// parsing. Nothing here throws on a file that cannot be opened: a frame comes back with ok false
// and an error text, the other readers return empty results.
std::string file_bytes(const std::string& path)
{
    std::string out;
    gzFile g = gzopen(path.c_str(), "rb");  // reads plain files as they are
    if (!g) return out;
    char buf[1 << 16];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(g);
    return out;
}

cbf_frame read_cbf(const std::string& path)
{
    cbf_frame f;
    // The stream below reads this buffer in place, so it must live until the CBFlib handle is
    // freed.
    const std::string bytes = file_bytes(path);
    if (bytes.empty()) {
        f.error = "cannot read " + path;
        return f;
    }
    // CBFlib reads from a FILE, which it closes itself.
    FILE* stream = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    cbf_handle h = nullptr;
    if (!stream || cbf_make_handle(&h) != 0) {
        f.error = "cannot start CBFlib";
        return f;
    }
    // CBFlib returns 0 for success, so or-ing the codes leaves rc at 0 only if every step worked.
    // MSG_DIGEST has the binary section checked against the digest stored with it.
    int rc = cbf_read_file(h, stream, MSG_DIGEST);
    rc |= cbf_find_category(h, "array_data");
    // The header text is optional: a failure here does not enter rc, and the pixels are still
    // read.
    if (rc == 0 && cbf_find_column(h, "header_contents") == 0) {
        const char* text = nullptr;
        if (cbf_get_value(h, &text) == 0 && text) f.header = text;
    }
    rc |= cbf_find_column(h, "data");
    unsigned int compression = 0;
    int id = 0, elsigned = 0, elunsigned = 0, minelem = 0, maxelem = 0;
    std::size_t elsize = 0, nelem = 0, dimfast = 0, dimmid = 0, dimslow = 0, padding = 0;
    const char* byteorder = nullptr;
    if (rc == 0)
        rc |= cbf_get_integerarrayparameters_wdims_fs(h, &compression, &id, &elsize, &elsigned, &elunsigned, &nelem,
                                                      &minelem, &maxelem, &byteorder, &dimfast, &dimmid, &dimslow,
                                                      &padding);
    if (rc == 0) {
        f.pixels.assign(nelem, 0);
        std::size_t got = 0;
        rc |= cbf_get_integerarray(h, &id, f.pixels.data(), sizeof(std::int32_t), 1, nelem, &got);
        if (got != nelem) rc |= 1;
    }
    // Freed before rc is tested, so that the failing and the good path both release it.
    cbf_free_handle(h);
    if (rc != 0) {
        f.error = "CBFlib failed on " + path;
        f.pixels.clear();
        return f;
    }
    f.nx = static_cast<int>(dimfast);
    f.ny = static_cast<int>(dimmid);
    // The product is formed in size_t, not int, and must equal the element count; 512 x 512 needs
    // 262144 elements. A stack of several sections therefore does not pass as one frame.
    f.ok = f.nx > 0 && f.ny > 0 && static_cast<std::size_t>(f.nx) * static_cast<std::size_t>(f.ny) == nelem;
    return f;
}

// Takes the first place where the key occurs, skips blanks and the signs ( : = after it, and lets
// strtod stop at the unit. A key with no number behind it gives 0, not NaN.
double header_number(const std::string& header, const std::string& key)
{
    const std::size_t p = header.find(key);
    if (p == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    std::size_t q = p + key.size();
    while (q < header.size() && (header[q] == ' ' || header[q] == '(' || header[q] == ':' || header[q] == '=')) ++q;
    return std::strtod(header.c_str() + q, nullptr);
}

std::vector<double> truth_file::item(const std::string& key) const
{
    const auto it = items.find(key);
    return it == items.end() ? std::vector<double>{} : it->second;
}

truth_file read_truth(const std::string& path)
{
    truth_file t;
    std::ifstream in(path);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        if (!table) {
            // One or more KEY= values groups per line.
            std::string word, key;
            while (s >> word) {
                if (word.back() == '=') {
                    key = word.substr(0, word.size() - 1);
                    t.items.insert({key, {}});
                    // The rest of this line is still read as values; table rows begin with the
                    // next line.
                    if (key == "NUMBER_OF_REFLECTIONS") table = true;
                } else {
                    // Equal keys are inserted behind one another, so the entry just before
                    // upper_bound is the newest. Values of a repeated key thus go to its latest
                    // group, not to the first.
                    auto it = t.items.upper_bound(key);
                    --it;
                    it->second.push_back(std::strtod(word.c_str(), nullptr));
                }
            }
            continue;
        }
        truth_row r;
        int full = 0, ovl = 0;
        s >> r.hkl[0] >> r.hkl[1] >> r.hkl[2] >> r.intensity >> r.lp >> r.total >> r.recorded >> r.x >> r.y >> r.z >>
            r.phi >> r.zeta >> r.segment >> full >> ovl;
        r.full = full != 0;
        r.overloaded = ovl != 0;
        // A row with too few or unreadable columns leaves the stream failed and is dropped without
        // a message.
        if (s) t.rows.push_back(r);
    }
    return t;
}

std::multimap<std::string, std::vector<std::string>> read_keywords(const std::string& path)
{
    std::multimap<std::string, std::vector<std::string>> k;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t c = line.find('!');
        if (c != std::string::npos) line.erase(c);
        std::istringstream s(line);
        std::string word;
        // Reset for each line, so words before the first keyword of a line are ignored and values
        // do not carry over from the line above. "JOB= A B ! C" gives JOB with A and B.
        auto current = k.end();
        while (s >> word) {
            if (word.back() == '=')
                current = k.insert({word.substr(0, word.size() - 1), {}});
            else if (current != k.end())
                current->second.push_back(word);
        }
    }
    return k;
}

}  // namespace qem::generator::testing
