// cloudsim: runs the cloud SMS service simulator until interrupted. See README.md.
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "cloudsim/sim.hpp"
#include "net/runtime.hpp"

namespace {

using vantrel::cloudsim::Fault;
using vantrel::cloudsim::Options;

constexpr const char* kUsage = R"(usage: cloudsim [flags]
  --addr=HOST:PORT         listen address (default 127.0.0.1:0, an ephemeral port)
  --api-key=KEY            the bearer key clients must send (default sim-key)
  --mode=MODE              account and message mode (default test)
  --dispatched-ms=N        delay after acceptance until "dispatched" (default 100)
  --sent-ms=N              delay until "sent" (default 200)
  --final-ms=N             delay until the final status (default 400)
  --final-status=S         delivered, failed or expired (default delivered)
  --final-error-code=C     error code of a failed or expired message (default undeliverable)
  --price-micros=N         price per part in millionths (default 75000 = 0.075)
  --included=N             parts included in the plan (default 100)
  --daily-limit=N          messages per day (default 1000000)
  --latency-ms=N           delay before every API answer (default 0)
  --fault=KIND             none, refuse, status, hang, drop, invalid_cursor, html, non_json
  --fault-route=R          send, get, list, account or estimate (default: all)
  --fault-status=N         HTTP status of status/html faults (default 503)
  --fault-no-body          status fault without the JSON error body
  --fault-code=C           error code of a status fault (default unavailable)
  --fault-message=M        error message of a status fault
  --fault-times=N          fault only the next N matching requests (default 0: until cleared)
  --fault-apply            let the request take effect before the fault answers
Faults can be switched at run time through the admin address (see README.md).
)";

// Accepts a value only when std::stoll consumes the whole string: "12ms" stops at 'm' and is
// refused, and text that is not a number or is out of range throws and gives false.
bool ParseInt(const std::string& s, long long& out) {
  try {
    size_t used = 0;
    out = std::stoll(s, &used);
    return used == s.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Each flag maps to a Setter that writes straight into opt or fault and reports whether the value
// was valid; the setters hold references into these locals, which live until main returns.
int main(int argc, char** argv) {
  Options opt;
  Fault fault;
  bool have_fault = false;
  using Setter = std::function<bool(const std::string&)>;
  // ms, num and text build setters bound to one destination; ms and num refuse negative numbers,
  // and num casts the parsed long long to the destination's own type.
  auto ms = [](std::chrono::milliseconds& dst) {
    return Setter([&dst](const std::string& v) {
      long long n = 0;
      if (!ParseInt(v, n) || n < 0) {
        return false;
      }
      dst = std::chrono::milliseconds(n);
      return true;
    });
  };
  auto num = [](auto& dst) {
    return Setter([&dst](const std::string& v) {
      long long n = 0;
      if (!ParseInt(v, n) || n < 0) {
        return false;
      }
      dst = static_cast<std::remove_reference_t<decltype(dst)>>(n);
      return true;
    });
  };
  auto text = [](std::string& dst) {
    return Setter([&dst](const std::string& v) {
      dst = v;
      return true;
    });
  };
  // Wraps a setter so that any fault flag marks have_fault; only then is the collected fault
  // copied into opt.fault after parsing.
  auto faulty = [&](Setter s) {
    return Setter([&have_fault, s](const std::string& v) {
      have_fault = true;
      return s(v);
    });
  };
  std::map<std::string, Setter> flags = {
      {"addr", text(opt.addr)},
      {"api-key", text(opt.api_key)},
      {"mode", text(opt.mode)},
      {"dispatched-ms", ms(opt.schedule.dispatched)},
      {"sent-ms", ms(opt.schedule.sent)},
      {"final-ms", ms(opt.schedule.final)},
      {"final-status",
       [&](const std::string& v) {
         // Only these three final statuses are accepted; any other value makes main exit with code
         // 2.
         opt.schedule.final_status = v;
         return v == "delivered" || v == "failed" || v == "expired";
       }},
      {"final-error-code", text(opt.schedule.final_error_code)},
      {"price-micros", num(opt.price_micros)},
      {"included", num(opt.included_total)},
      {"daily-limit", num(opt.daily_limit)},
      {"latency-ms", ms(opt.latency)},
      {"fault", faulty([&](const std::string& v) {
         auto k = vantrel::cloudsim::ParseFaultKind(v);
         if (k) {
           fault.kind = *k;
         }
         return k.has_value();
       })},
      {"fault-route", faulty(text(fault.route))},
      {"fault-status", faulty(num(fault.status))},
      {"fault-code", faulty(text(fault.code))},
      {"fault-message", faulty(text(fault.message))},
      {"fault-times", faulty(num(fault.times))},
  };
  // Both "--name=value" and "--name value" are taken; the two bare switches below are matched
  // first because they take no value.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--fault-no-body") {
      fault.error_body = false;
      continue;
    }
    if (arg == "--fault-apply") {
      fault.apply = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      std::fprintf(stderr, "cloudsim: unexpected argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // With "--mode=live", name becomes "mode" and value "live"; without '=' the next argument is
    // consumed as the value, so "--mode live" also skips over "live".
    std::string name = arg.substr(2), value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "cloudsim: flag --%s needs a value\n", name.c_str());
      return 2;
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      std::fprintf(stderr, "cloudsim: unknown flag --%s\n%s", name.c_str(), kUsage);
      return 2;
    }
    if (!it->second(value)) {
      std::fprintf(stderr, "cloudsim: bad value for --%s: %s\n", name.c_str(), value.c_str());
      return 2;
    }
  }
  if (have_fault) {
    opt.fault = fault;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads created afterwards inherit this mask, so SIGINT and SIGTERM stay pending for sigwait
  // below instead of running their default action.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  vantrel::net::Runtime rt;
  opt.runtime = &rt;
  vantrel::cloudsim::Sim sim(opt);
  // Start gives the client-facing URL of the front; the admin URL printed beside it is the API
  // server's own address.
  auto url = sim.Start();
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().Text().c_str());
    return 1;
  }
  std::printf("cloudsim: listening on %s\ncloudsim: admin on %s\n", url->c_str(),
              sim.AdminURL().c_str());
  // stdout is fully buffered when piped, so the flush lets a parent process read both addresses
  // while the simulator runs.
  std::fflush(stdout);
  int sig = 0;
  // Returns once SIGINT or SIGTERM is pending; Stop then cancels waiting handlers and shuts the
  // front and the server down.
  sigwait(&stop, &sig);
  sim.Stop();
  return 0;
}
