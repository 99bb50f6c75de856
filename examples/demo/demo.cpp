// Renders the sample pages into files and says, for each, how big, how long and how much memory.
#include "host/host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Ends at "pages:" with no line break because the --help branch of main prints the names from
// host::sample_pages() straight after it.
const char kUsage[] =
    "usage: velk_demo [options]\n"
    "  --page NAME       one sample page (default: all, and the report halftoned in CMYK)\n"
    "  --dpi N           resolution (default 100)\n"
    "  --size S          the paper: letter or a4 (default letter)\n"
    "  --format F        grey, rgb or cmyk (default rgb)\n"
    "  --bits N          1, 2, 4, 8 or 16 bits a channel (default 8)\n"
    "  --dither FILE     dither-matrix text for 1, 2 and 4 bits (default: the clustered-dot screen)\n"
    "  --memory-limit N  bytes of display-list memory before the page falls back to layers (0: none)\n"
    "  --plain           outline glyphs into plain display lists, not the host's bitmaps into group-structured ones\n"
    "  --band N          lines rendered at a time (default 64)\n"
    "  --out DIR         where the files go (default build/demo)\n"
    "  --sheet FILE      also writes a contact sheet of the pages as one small PNG\n"
    "  --help            this text\n"
    "pages:";

// Returns 2 so that main can write return refuse(...). Status 1 is kept for runs in which a page
// or the contact sheet failed.
int refuse(const std::string& why) {
    std::fprintf(stderr, "velk_demo: %s (try --help)\n", why.c_str());
    return 2;
}

// Accepts the text only if strtoull consumes all of it: "100dpi" stops at the d and is refused, as
// is an empty string. *value is written even when the result is false. A number too large comes
// back as the largest value, which the range checks on dpi, bits and band then refuse.
bool number(const char* text, unsigned long long* value) {
    char* end = nullptr;
    *value = std::strtoull(text, &end, 10);
    return *text && end && *end == 0;
}

// Space and bits are held per job, not per run, because the extra report job uses its own whatever
// the options say.
struct Job {
    std::string page;
    host::Space space;
    uint32_t bits;
};

// Small copies of the pages side by side, each page reduced by averaging boxes of its pixels into RGB.
class ContactSheet {
public:
    static constexpr uint32_t kColumns = 4, kThumbWidth = 200, kGap = 10;

    // Averages in the page's own colour space and converts to RGB afterwards, so the dots of a
    // halftoned page blend into tones before the conversion.
    void add(const host::Raster& page, host::Space space) {
        // Page pixels per thumbnail pixel, used in both directions to keep the proportions. A page
        // of 850 x 1100 gives 4.25 and a thumbnail 258 lines high.
        const double scale = double(page.width) / kThumbWidth;
        const uint32_t height = uint32_t(page.height / scale);
        host::Raster thumb(kThumbWidth, height, host::pixel_format(host::Space::rgb, 8, false));
        const uint32_t channels = page.format.channels;
        for (uint32_t ty = 0; ty < height; ++ty)
            for (uint32_t tx = 0; tx < kThumbWidth; ++tx) {
                // At scale 4.25, tx 1 covers page columns 4 to 7. Taking at least x0 + 1 keeps one
                // pixel in the box when the page is narrower than the thumbnail, as at 10 dpi,
                // where the scale is 0.425.
                const uint32_t x0 = uint32_t(tx * scale), x1 = std::max(x0 + 1, uint32_t((tx + 1) * scale));
                const uint32_t y0 = uint32_t(ty * scale), y1 = std::max(y0 + 1, uint32_t((ty + 1) * scale));
                float sum[4] = {};
                for (uint32_t y = y0; y < y1 && y < page.height; ++y)
                    for (uint32_t x = x0; x < x1 && x < page.width; ++x)
                        for (uint32_t c = 0; c < channels && c < 4; ++c) sum[c] += page.sample(x, y, c) / 65535.0f;
                const float n = float((x1 - x0) * (y1 - y0));
                for (float& v : sum) v /= n;
                // sum has four entries whatever the format; those beyond the page's channels are
                // still zero here.
                const std::vector<float> rgb = host::convert_device(space, host::Space::rgb, sum);
                for (uint32_t c = 0; c < 3; ++c) thumb.row(ty)[tx * 3 + c] = uint8_t(std::lround(rgb[c] * 255));
            }
        thumbs_.push_back(std::move(thumb));
    }

    // With no thumbnails it writes no file and still returns true.
    bool write(const std::string& file, std::string* error) const {
        if (thumbs_.empty()) return true;
        // Every cell takes the height of the tallest thumbnail, so rows stay aligned when page
        // heights differ.
        uint32_t cell_height = 0;
        for (const host::Raster& t : thumbs_) cell_height = std::max(cell_height, t.height);
        const uint32_t columns = std::min<uint32_t>(kColumns, uint32_t(thumbs_.size()));
        // Rounds up: five thumbnails give (5 + 3) / 4 = 2 rows.
        const uint32_t rows = uint32_t(thumbs_.size() + kColumns - 1) / kColumns;
        // One gap precedes each cell and one more closes the row, so four columns are 10 + 4 * 210
        // = 850 pixels wide.
        host::Raster sheet(kGap + columns * (kThumbWidth + kGap), kGap + rows * (cell_height + kGap),
                           host::pixel_format(host::Space::rgb, 8, false));
        // This grey stays visible in the gaps, in unused cells and below thumbnails shorter than
        // their cell.
        std::fill(sheet.pixels.begin(), sheet.pixels.end(), uint8_t(200));
        for (size_t i = 0; i < thumbs_.size(); ++i) {
            // Index 5 lands in column 1 of row 1, with its left edge at 10 + 210 = 220.
            const uint32_t left = kGap + uint32_t(i % kColumns) * (kThumbWidth + kGap);
            const uint32_t top = kGap + uint32_t(i / kColumns) * (cell_height + kGap);
            for (uint32_t y = 0; y < thumbs_[i].height; ++y)
                std::memcpy(sheet.row(top + y) + left * 3, thumbs_[i].row(y), kThumbWidth * 3);
        }
        return host::write_png(sheet, file, error);
    }

private:
    std::vector<host::Raster> thumbs_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string page_name, format = "rgb", dither_path, out = "build/demo", sheet_file, paper = "letter";
    unsigned long long dpi = 100, bits = 8, memory_limit = 0, band = 64;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // The order of the branches below matters. --help and --plain take no value and are tested
        // first; after the !has_value branch, each argv[++i] is known to exist.
        const bool has_value = i + 1 < argc;
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            for (const host::SamplePage& page : host::sample_pages()) std::printf(" %s", page.name);
            std::puts(" (and, with no --page, the report halftoned in CMYK)");
            return 0;
        } else if (option == "--plain") {
            plain = true;
        } else if (!has_value) {
            return refuse("unknown option or missing value: " + option);
        } else if (option == "--page") {
            page_name = argv[++i];
        } else if (option == "--format") {
            format = argv[++i];
        } else if (option == "--size") {
            paper = argv[++i];
            if (paper != "letter" && paper != "a4") return refuse("--size takes letter or a4");
        } else if (option == "--dither") {
            dither_path = argv[++i];
        } else if (option == "--out") {
            out = argv[++i];
        } else if (option == "--sheet") {
            sheet_file = argv[++i];
        } else if (option == "--dpi") {
            if (!number(argv[++i], &dpi) || dpi < 10 || dpi > 1200) return refuse("--dpi takes 10 to 1200");
        } else if (option == "--bits") {
            if (!number(argv[++i], &bits) || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16))
                return refuse("--bits takes 1, 2, 4, 8 or 16");
        } else if (option == "--memory-limit") {
            if (!number(argv[++i], &memory_limit)) return refuse("--memory-limit takes a number of bytes");
        } else if (option == "--band") {
            if (!number(argv[++i], &band) || band < 1 || band > 100000) return refuse("--band takes 1 to 100000");
        } else {
            return refuse("unknown option: " + option);
        }
    }
    host::Space space;
    if (format == "grey")
        space = host::Space::grey;
    else if (format == "rgb")
        space = host::Space::rgb;
    else if (format == "cmyk")
        space = host::Space::cmyk;
    else
        return refuse("--format takes grey, rgb or cmyk");

    std::vector<Job> jobs;
    for (const host::SamplePage& page : host::sample_pages())
        if (page_name.empty() || page_name == page.name) jobs.push_back({page.name, space, uint32_t(bits)});
    // Added whatever --format and --bits say. It also means the list can be empty only when --page
    // names no sample page.
    if (page_name.empty()) jobs.push_back({"report", host::Space::cmyk, 1});  // the halftoned page
    if (jobs.empty()) return refuse("no sample page is called " + page_name);

    std::string error;
    // Opened once and shared: each page gets only the raw pointer through options.font, so the
    // font has to outlive the loop.
    auto font = host::Font::open(host::default_font_path(), &error);
    if (!font) return refuse(error);
    // Looks under the working directory and then three levels above the program's directory. There
    // is no early exit, so the second wins if both exist. If neither does, the path stays empty,
    // which matters only to jobs below 8 bits.
    if (dither_path.empty()) {
        const std::filesystem::path here = std::filesystem::path(argv[0]).parent_path();
        for (const auto& candidate : {std::filesystem::path("examples/dither/clustered-dot.txt"),
                                      here / "../../../examples/dither/clustered-dot.txt"})
            if (std::filesystem::exists(candidate)) dither_path = candidate.string();
    }
    // With an error_code the call reports failure instead of throwing, and a directory that
    // already exists is no error.
    std::error_code made;
    std::filesystem::create_directories(out, made);
    if (made) return refuse("cannot make " + out);

    // The dither matrices live on an arena of their own for the whole run.
    GAM_Inst* arena = GAM_new_heap(65536, 0);
    const GMM_Config config{arena, "demo dither matrices", true};
    GMM_Inst* allocator = GMM_new_on_gam(&config);
    int failures = 0;
    ContactSheet sheet;
    // A page that fails is counted and the next job still runs; a missing or unreadable dither
    // matrix ends the run.
    for (const Job& job : jobs) {
        SO_DitherMatrix* dither = nullptr;
        if (job.bits < 8) {
            if (dither_path.empty()) return refuse("no dither-matrix file; give one with --dither");
            // Read again for each job, since the bits and the number of screen planes can differ
            // between jobs.
            dither =
                host::read_dither_matrix(dither_path, int(job.bits), host::screen_planes(job.space), allocator, &error);
            if (!dither) return refuse(error);
        }
        host::PageOptions options;
        // Letter is 8.5 by 11 inches, A4 210 by 297 mm.
        const bool a4 = paper == "a4";
        // The fraction is cut off: A4 at 100 dpi is 826 x 1169 pixels, letter 850 x 1100.
        options.width = uint32_t((a4 ? 210 / 25.4 : 8.5) * dpi);
        options.height = uint32_t((a4 ? 297 / 25.4 : 11) * dpi);
        options.space = job.space;
        options.render.output = host::pixel_format(job.space, job.bits, false);
        options.ticket_bits = job.bits;  // as a driver's ticket names the output it screens
        options.render.band_height = uint32_t(band);
        options.render.dither = dither;
        options.list_memory_limit = memory_limit;
        if (plain) options.group_structure = options.glyph_bitmaps = false;
        options.font = font.get();

        // The time covers constructing, drawing and finishing the page, but not reading the matrix
        // or writing the file.
        const auto start = std::chrono::steady_clock::now();
        host::Page page(options);
        // Dereferenced without a test for end(), so each job's name, the literal "report"
        // included, must be in host::sample_pages().
        const host::SamplePage& sample = *std::find_if(host::sample_pages().begin(), host::sample_pages().end(),
                                                       [&](const host::SamplePage& p) { return job.page == p.name; });
        // The samples are drawn at scale 1 for 100 dpi, so 200 dpi passes 2.0. finish() runs only
        // if drawing succeeded.
        bool ok = sample.draw(page, *font, dpi / 100.0) && page.finish();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const char* space_name = job.space == host::Space::grey  ? "grey"
                                 : job.space == host::Space::rgb ? "rgb"
                                                                 : "cmyk";
        // Space and bits are part of the name, which keeps report-rgb8.png apart from
        // report-cmyk1.tif in a default run.
        const std::string file = out + "/" + job.page + "-" + space_name + std::to_string(job.bits) +
                                 (job.space == host::Space::cmyk ? ".tif" : ".png");
        if (ok) {
            ok = job.space == host::Space::cmyk ? host::write_tiff(page.raster(), file, &error, uint32_t(dpi))
                                                : host::write_png(page.raster(), file, &error, uint32_t(dpi));
            if (!ok) std::fprintf(stderr, "velk_demo: %s\n", error.c_str());
            // Made from the raster in memory, so the thumbnail is added even if writing the page's
            // file failed.
            if (!sheet_file.empty()) sheet.add(page.raster(), job.space);
        } else {
            std::fprintf(stderr, "velk_demo: %s: %s\n", job.page.c_str(), page.error().c_str());
        }
        // Tested again because writing the file may have cleared ok. The temporary layers string
        // lives until the printf statement ends, so its c_str() is valid there.
        if (ok)
            std::printf("%-36s %5u x %-5u %8.3f s %8.1f MB peak%s\n", file.c_str(), page.raster().width,
                        page.raster().height, seconds, page.peak_memory() / 1048576.0,
                        page.layers() ? (", " + std::to_string(page.layers()) + " layers").c_str() : "");
        failures += ok ? 0 : 1;
        if (dither) SO_free_dither_matrix(allocator, dither);
    }
    // The allocator was built on the arena, so it goes first.
    GMM_delete(allocator);
    arena->Delete(arena);
    if (!sheet_file.empty()) {
        // A sheet that can't be written counts as a failure like a page does, and makes the exit
        // status 1.
        if (sheet.write(sheet_file, &error))
            std::printf("%s\n", sheet_file.c_str());
        else
            std::fprintf(stderr, "velk_demo: %s\n", error.c_str()), ++failures;
    }
    return failures ? 1 : 0;
}
