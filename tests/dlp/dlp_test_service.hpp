#pragma once
// A DLP service for the unit tests: its configuration directory and host layout are
// the test's own, and it runs on the executor the test gives (a context that is never
// run when nothing asynchronous is started). Dropping the last handle joins its host
// enforcement worker after the runs queued so far.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "dlp/dlp_service.hpp"

namespace tarvexo::test {

inline std::shared_ptr<dlp::DlpService> make_test_dlp_service(boost::asio::any_io_executor executor,
                                                              const std::filesystem::path& config_dir,
                                                              const std::filesystem::path& root = "/",
                                                              dlp::DlpServiceSettings settings = {}) {
  settings.config_dir = config_dir;
  settings.host_layout = {root, {}};
  return dlp::make_dlp_service(std::move(executor), std::move(settings));
}

}  // namespace tarvexo::test
