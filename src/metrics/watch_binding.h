#pragma once
// A watch's happenings into its metrics: one more listener of the watch, in both programs.

namespace corvane {

class TWatch;
class TWatchMetrics;

// Adds Metrics to the listeners Watch has now; both must outlive the watch's run.
void BindMetrics(TWatch& Watch, TWatchMetrics& Metrics);

} // namespace corvane
