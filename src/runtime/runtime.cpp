#include "runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "log/log.hpp"
#include "runtime/resume.hpp"

namespace velmor::rt {

namespace {

thread_local Runtime* t_current = nullptr;
thread_local std::shared_ptr<detail::Parking> t_parking;

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_failure_hook;

std::size_t default_threads(std::size_t asked, std::size_t floor) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(floor, std::thread::hardware_concurrency());
}

}  // namespace

void set_task_failure_hook(std::function<void(const std::string& what)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_failure_hook = std::move(hook);
}

namespace detail {

void report_task_failure(std::exception_ptr e) noexcept {
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    velmor::log::error("velmor", "[runtime] task failed: " + what);
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      hook = g_failure_hook;
    }
    if (hook) hook(what);
  } catch (...) {
    // Reporting must never take the worker down.
  }
}

std::shared_ptr<Parking> current_parking() { return t_parking; }

}  // namespace detail

namespace {

// The blocking pool, whose jobs that never started can be dropped before it goes.
class BlockingPool : public boost::asio::thread_pool {
 public:
  using thread_pool::thread_pool;
  // Destroys the jobs still queued in the stopped pool. One posted later is queued, never
  // run, and destroyed by the next call or with the pool.
  void drop_queued() { shutdown(); }
};

// The workers' context, whose services can be shut down before it goes: every handler
// and task frame still queued is destroyed, while the services that the I/O objects they
// hold were made with still exist. One posted later is destroyed with the context.
class WorkerContext : public boost::asio::io_context {
 public:
  using io_context::io_context;
  void shut_down() { shutdown(); }
};

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking_threads)
      : blocking(blocking_threads), ioc(static_cast<int>(workers)), work(ioc.get_executor()), workers(workers) {}

  // Before the io_context, so that it goes after it: the ends of the tasks the io_context
  // destroys may still post to the pool.
  BlockingPool blocking;
  WorkerContext ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::size_t workers;
  std::vector<std::thread> threads;
  std::shared_ptr<detail::Parking> parking = std::make_shared<detail::Parking>();
};

GatedExecutor::GatedExecutor(Executor ex) : ex_(std::move(ex)), parking_(t_parking) {}

void GatedExecutor::post(std::function<void()> job) const {
  if (!parking_) return boost::asio::post(ex_, std::move(job));
  parking_->gate().pass([&] { boost::asio::post(ex_, std::move(job)); });
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : impl_(std::make_unique<Impl>(default_threads(options.workers, 2),
                                   default_threads(options.blocking_threads, 4))) {
  impl_->threads.reserve(impl_->workers);
  for (std::size_t i = 0; i < impl_->workers; ++i) {
    impl_->threads.emplace_back([this] {
      t_current = this;
      t_parking = impl_->parking;
      for (;;) {
        try {
          impl_->ioc.run();
          break;
        } catch (...) {
          detail::report_task_failure(std::current_exception());
        }
      }
      t_parking.reset();
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  // No blocking job starts from here on; those under way run out.
  impl_->blocking.stop();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->blocking.join();
  // Tasks parked on a waker would otherwise keep their own frames alive. The gate closes
  // first: from here on no wake-up from another thread reaches the io_context.
  impl_->parking->shutdown();
  // A job that never started holds the task waiting for it, whose end is posted to the
  // io_context: dropped while that is still there.
  impl_->blocking.drop_queued();
  // The tasks still waiting are destroyed with the io_context's services shut down but not
  // gone, and so are the jobs their ends post to the pool: a job may hold a socket, whose
  // end needs the service it was made with.
  impl_->ioc.shut_down();
  impl_->blocking.drop_queued();
  // What those jobs' ends post to the io_context goes, unrun, with it; then the pool.
}

Executor Runtime::executor() const { return impl_->ioc.get_executor(); }
Executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }
std::size_t Runtime::worker_count() const { return impl_->workers; }

Runtime* Runtime::current() { return t_current; }

void Runtime::spawn(Task<void> task) {
  boost::asio::co_spawn(impl_->ioc.get_executor(), std::move(task), [](std::exception_ptr e) {
    if (e) detail::report_task_failure(e);
  });
}

Runtime& current_runtime() {
  Runtime* rt = Runtime::current();
  if (!rt) throw std::logic_error("not on a runtime worker thread");
  return *rt;
}

}  // namespace velmor::rt
