#pragma once
// The syslog collector mode: the process receives syslog lines over UDP, TCP and
// TLS and forwards them in JSON batches to an ingest URL, keeping what it cannot
// deliver yet in a pending queue (and the spool file) until it can.

#include <boost/asio/awaitable.hpp>

#include "collectors/syslog/syslog_collector_config.hpp"

namespace tarvexo::collectors::syslog {

// The collector as the process's only job, on the runtime's context. Start-up
// failures print one line on standard error and give 1; SIGINT or SIGTERM stop it in
// order (the line channel drained, a final flush, the rest in the spool file) and
// give 0. It does not return in between.
boost::asio::awaitable<int> run_syslog_collector(SyslogCollectorConfig config);

}  // namespace tarvexo::collectors::syslog
