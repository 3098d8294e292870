#pragma once
// Running the benchmarks a command line selects while keeping what became of each: which ran
// to the end and which failed (SkipWithError). A summary then speaks only of what was measured
// (a benchmark filtered out, skipped or failed has no figures to judge), and a failure ends the
// program with a nonzero status instead of a quiet 0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bench_support {

class Outcome {
  public:
    // Whether the benchmark `name` (its function name, or its full name with arguments) ran
    // to the end without an error.
    bool measured(const std::string& name) const { return measured_.count(name) != 0 && failed_.count(name) == 0; }
    bool any_failed() const { return !failures_.empty(); }
    // The failures on standard error and the status the program should end with.
    int exit_status() const {
        for (const std::string& failure : failures_) std::fprintf(stderr, "benchmark failed: %s\n", failure.c_str());
        return failures_.empty() ? 0 : 1;
    }

  private:
    friend class OutcomeReporter;
    std::set<std::string> measured_, failed_;
    std::vector<std::string> failures_;
};

// Passes everything on to the reporter the command line chose and notes each run's fate.
class OutcomeReporter : public benchmark::BenchmarkReporter {
  public:
    explicit OutcomeReporter(Outcome& outcome) : outcome_(outcome), display_(benchmark::CreateDefaultDisplayReporter()) {}
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string names[] = {run.run_name.function_name, run.benchmark_name()};
            for (const std::string& name : names) {
                if (run.error_occurred) outcome_.failed_.insert(name);
                else outcome_.measured_.insert(name);
            }
            if (run.error_occurred) outcome_.failures_.push_back(run.benchmark_name() + ": " + run.error_message);
        }
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }

  private:
    Outcome& outcome_;
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
};

// Runs the selected benchmarks (after benchmark::Initialize) and tells what became of them.
inline Outcome run_benchmarks() {
    Outcome outcome;
    OutcomeReporter reporter(outcome);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return outcome;
}

// The whole main of a benchmark program without a summary of its own.
inline int benchmark_main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const Outcome outcome = run_benchmarks();
    benchmark::Shutdown();
    return outcome.exit_status();
}

}  // namespace bench_support
