// The metrics text that a scrape reads (operator/metrics_http.cpp serves it).
#pragma once

#include <string>

// The whole exposition in the Prometheus text format, version 0.0.4.
std::string metricsText();
