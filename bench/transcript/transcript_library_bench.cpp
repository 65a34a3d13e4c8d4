// Cost of the synchronous transcript commands that run on the UI thread:
// listing 200 two-hour session files (about 1,200 segments each), and
// exporting 1,500 segments as DOCX and PDF (the first PDF export, which loads
// the font, is reported apart from the warm ones).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console.h"
#include "transcript/export.h"
#include "transcript/export_docx.h"
#include "transcript/export_pdf.h"
#include "transcript/library.h"
#include "transcript/session.h"

namespace fs = std::filesystem;
using namespace parlanto;

namespace {

// mkdtemp overwrites the six X characters in place, which is why the template is a mutable string
// and not a literal. The pointer it returns refers to that string, so the path has to be built
// before the function returns.
fs::path temp_dir() {
    std::string tmpl = "/tmp/parlanto-library-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl.data()));
}

const std::string kOriginal = "We need to deploy the cluster before Friday because the client expects a demo.";
const std::string kTranslated = "我们需要在周五之前部署集群，因为客户希望看到演示。";

void ListTwoHundredSessions(benchmark::State& state) {
    console::set_echo(false);
    const fs::path root = temp_dir();
    transcript::TranscriptConfig config{root / "transcripts", 30};
    // Starts are 130 minutes apart, counted from 20 days ago. The last file, f = 199, begins
    // 25,870 minutes (about 18 days) after the first, so every start is distinct and about two
    // days or more in the past.
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 20);
    for (int f = 0; f < 200; ++f) {
        auto s = transcript::create_session(config.dir, "en", "zh", "en", start + std::chrono::minutes(130 * f));
        // Every third segment, from i = 0 on, is "speak": 400 of the 1,200, against 800 "listen".
        for (int i = 0; i < 1200; ++i)
            (void)transcript::append_directional_segment_with_mode(*s, i % 3 ? "listen" : "speak", std::nullopt,
                                                                   kOriginal, kTranslated);
        (void)transcript::close_session(*s);
    }
    for (auto _ : state) {
        auto list = transcript::list_sessions(config);
        benchmark::DoNotOptimize(list);
    }
    fs::remove_all(root);
}
BENCHMARK(ListTwoHundredSessions)->Unit(benchmark::kMillisecond);

// Builds the plain-text export that the DOCX and PDF benchmarks take as input, outside their timed
// loops. Segments alternate between "listen" and "speak" and lie 3,000 ms apart, so the last one
// is stamped 4,497 seconds after the first.
std::string export_text() {
    std::vector<transcript::SegmentPair> segments;
    for (int i = 0; i < 1500; ++i)
        segments.push_back(
            {kOriginal, kTranslated, i % 2 ? "speak" : "listen", std::nullopt, 1740817800000 + i * 3000});
    transcript::ExportRequest r;
    r.format = "txt";
    r.header_lang = "zh";
    r.source_lang = "en";
    r.target_lang = "zh";
    return transcript::export_segments_as_txt(segments,
                                              transcript::make_export_header(r, std::chrono::system_clock::now()));
}

void Docx1500(benchmark::State& state) {
    const std::string text = export_text();
    for (auto _ : state) benchmark::DoNotOptimize(transcript::export_text_as_docx(text));
}
BENCHMARK(Docx1500)->Unit(benchmark::kMillisecond);

void PdfFirst1500(benchmark::State& state) {
    const std::string text = export_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(transcript::export_text_as_pdf(text, transcript::pdf_font_candidates_for()));
}
// A single iteration keeps the font load from being averaged away. This has to stay registered
// ahead of PdfWarm1500, since benchmarks run in registration order; with a filter that selects
// PdfWarm1500 alone, the load falls into that one's timings.
BENCHMARK(PdfFirst1500)->Unit(benchmark::kMillisecond)->Iterations(1);

void PdfWarm1500(benchmark::State& state) {
    const std::string text = export_text();
    for (auto _ : state)
        benchmark::DoNotOptimize(transcript::export_text_as_pdf(text, transcript::pdf_font_candidates_for()));
}
BENCHMARK(PdfWarm1500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
