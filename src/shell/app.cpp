// The application core behind every handle: the Asio event loop, the
// blocking pool, listeners, windows and the exit code; the builder; command
// delivery and the reply channel.
#include "shell/app.hpp"
#include "shell/restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "shell/app_core.hpp"
#include "shell/event_message.hpp"
#include "text/text.hpp"
#include "util/os_error.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace kyv::shell {

namespace detail {

// The core keeps windows and trays behind shared pointers and reaches into them through these
// functions, so their types can stay incomplete here.
std::shared_ptr<WindowState> make_window_state(std::weak_ptr<AppCore> app,
                                               const WindowConfig& config,
                                               const std::optional<Monitor>& primary);
Result<std::shared_ptr<TrayState>> make_tray_state(std::weak_ptr<AppCore> app, TrayIconSpec spec);
void clear_window_handlers(WindowState& window);
const std::string& tray_id(const TrayState& tray);

namespace asio = boost::asio;

// The loop: the tasks posted and not yet run, which whoever holds the loop's
// turn runs one at a time, in the order posted (app_core.hpp). run()'s thread
// sleeps on a condition variable until a task or an exit comes. SIGINT and
// SIGTERM are awaited on a thread of their own while run() runs.
class AppCore::Loop {
  public:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;  // guarded by mutex
    bool stopped = false;    // guarded by mutex: an exit was asked, the loop runs no more
};

namespace {
// Stands in until `set_monitors` is called, so that `add_window` has a primary monitor to hand on.
Monitor default_monitor() {
    return {"primary", {0, 0}, {1920, 1080}, 1.0};
}

// The core whose turn the calling thread holds, if any.
thread_local const AppCore* t_turn_of = nullptr;

// Runs a task, containing whatever it throws.
template <class F>
void run_contained(F&& task) {
    // A throwing task or listener is reported and goes no further, so it can end neither the loop
    // nor the round of listeners it belongs to.
    try {
        task();
    } catch (...) {
        util::report_panic(util::info_for_exception(std::current_exception()));
    }
}
}  // namespace

// The constructing thread counts as the loop's thread until `run` or `poll` names another, so a
// setup hook run by `Builder::build` is already on it.
AppCore::AppCore(AppConfig cfg)
    : config(std::move(cfg)),
      loop_(std::make_unique<Loop>()),
      loop_thread_(std::this_thread::get_id()),
      monitors_{default_monitor()} {}

AppCore::~AppCore() {
    shutdown();
}

// The loop's turn, held by the calling thread while it runs tasks of the loop:
// taken here (a thread that holds it already keeps it), or taken already
// (adopt_lock).
class AppCore::Turn {
  public:
    explicit Turn(AppCore& core) : core_(core), previous_(t_turn_of) {
        // A nested turn on the same core locks nothing, since the thread would otherwise wait for
        // itself. The destructor makes the same test, so only the outermost turn unlocks.
        if (previous_ == &core_) return;
        core_.turn_.lock();
        t_turn_of = &core_;
    }
    // The caller must have locked `turn_` just now and not have held the turn before: with
    // `previous_` equal to this core the destructor would leave the lock taken. `run_here_or_post`
    // checks `holds_turn` first for that reason.
    Turn(AppCore& core, std::adopt_lock_t) : core_(core), previous_(t_turn_of) {
        t_turn_of = &core_;
    }
    ~Turn() {
        if (previous_ == &core_) return;
        // Restores the outer core rather than null, for a thread that ran one core's task inside
        // another's.
        t_turn_of = previous_;
        core_.turn_.unlock();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    AppCore& core_;
    const AppCore* previous_;
};

bool AppCore::holds_turn() const {
    return t_turn_of == this;
}

void AppCore::post(Task task) {
    {
        std::lock_guard lock(loop_->mutex);
        // Tested under the mutex that `shutdown` holds when it sets the flag and empties the
        // queue, so no task can slip in afterwards. A refused task is destroyed once the lock is
        // released, because its destructor may run callbacks.
        if (closed_) return;
        loop_->tasks.push_back(std::move(task));
    }
    loop_->wake.notify_one();
}

// Takes the oldest task and runs it; the caller must hold the turn. False means that nothing was
// taken, because the queue is empty or the loop has stopped. The task runs outside the mutex, so
// it may itself post or ask for an exit.
bool AppCore::run_next() {
    Task task;
    {
        std::lock_guard lock(loop_->mutex);
        if (loop_->stopped || loop_->tasks.empty()) return false;
        task = std::move(loop_->tasks.front());
        loop_->tasks.pop_front();
    }
    // A shutdown may have come between taking the task and this line. The task is then discarded
    // unrun, yet the result is true because it did leave the queue.
    if (!closed_) run_contained(task);
    return true;
}

// Runs the task on the calling thread if the loop lends its turn and nobody holds it, and
// otherwise queues it. `run` switches lending on and a stop switches it off, so under `poll` alone
// tasks are queued.
void AppCore::run_here_or_post(Task task) {
    // A thread that holds the turn already (a task of the loop) posts, as it
    // always did: its own task comes first.
    if (!holds_turn() && lending_ && turn_.try_lock()) {
        Turn turn(*this, std::adopt_lock);
        // What was posted before runs first: the tasks waiting now, no more.
        std::size_t waiting = 0;
        {
            // The count is fixed before draining, so tasks that post more tasks cannot hold this
            // one back forever. With three waiting, the first of which posts a fourth, the three
            // run, then this task, and the fourth is left for the loop.
            std::lock_guard lock(loop_->mutex);
            waiting = loop_->tasks.size();
        }
        while (waiting-- > 0 && run_next()) {
        }
        // Asked again because a drained task may have requested an exit. The task then goes to the
        // queue, where a stopped loop does not run it.
        if (lending_ && !closed_) return run_contained(task);
    }
    post(std::move(task));
}

// On the loop's thread the task runs at once, ahead of those already queued; from elsewhere it
// takes its place in the queue.
void AppCore::deliver(Task task) {
    if (on_loop_thread())
        run_contained(task);
    else
        post(std::move(task));
}

// Blocks until an exit is requested and returns the first code asked for. A stop made before this
// call, for example by a setup hook, is kept: the loop ends on its first pass. Nothing here clears
// `stopped`, so a later `run` returns at once too.
int AppCore::run() {
    set_loop_thread(std::this_thread::get_id());
    asio::io_context signal_io{1};
    asio::signal_set signals(signal_io, SIGINT, SIGTERM);
    // This handler runs on an ordinary thread, not in signal context, so it may log and take
    // locks. An error code means that the wait was cancelled.
    signals.async_wait([this](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        platform::log(platform::LogLevel::Info, signal == SIGINT ? "stopping: SIGINT received"
                                                                 : "stopping: SIGTERM received");
        request_exit(0);
    });
    std::thread signal_thread = util::spawn_named("kyv-signals", [&signal_io] { signal_io.run(); });
    {
        std::lock_guard lock(loop_->mutex);
        // Set under the mutex that `stop_loop` uses, so an exit arriving at the same moment cannot
        // be overwritten by a late true.
        lending_ = !loop_->stopped;
    }
    for (;;) {
        {
            std::unique_lock lock(loop_->mutex);
            loop_->wake.wait(lock, [this] { return loop_->stopped || !loop_->tasks.empty(); });
            if (loop_->stopped) break;
        }
        // The mutex is released before the turn is taken, since a task needs the mutex to post.
        // Meanwhile another thread may have borrowed the turn and emptied the queue; `run_next`
        // then returns false and the loop goes back to sleep.
        Turn turn(*this);
        run_next();
    }
    lending_ = false;
    // Without the stop, the join would wait for a signal that may never come. The join must
    // precede the return, as the thread uses the local `signal_io`.
    signal_io.stop();
    signal_thread.join();
    return exit_code().value_or(0);
}

// Runs queued tasks without sleeping and returns how many were taken. One turn covers the whole
// loop, and tasks posted by these tasks are run and counted as well. After a stop it returns 0.
std::size_t AppCore::poll() {
    set_loop_thread(std::this_thread::get_id());
    std::size_t ran = 0;
    for (Turn turn(*this); run_next();) ++ran;
    return ran;
}

void AppCore::request_exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // The first request wins: after an exit with 2, a SIGINT asking for 0 leaves 2 in place.
        // The code is stored before the loop is stopped, so `run` finds it when it wakes.
        if (!exit_code_) exit_code_ = code;
    }
    stop_loop();
}

// A restart is an exit with code 0 that also keeps an image. If an exit was asked before, the
// image is dropped and the program just ends.
void AppCore::request_restart(RestartImage image) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) {
            exit_code_ = 0;
            restart_ = std::move(image);
        }
    }
    stop_loop();
}

// True for one caller at a time: the exchange returns the old flag, so a second claim gets false
// until `release_restart`.
bool AppCore::claim_restart() {
    std::lock_guard lock(mutex_);
    return !std::exchange(restart_claimed_, true);
}

void AppCore::release_restart() {
    std::lock_guard lock(mutex_);
    restart_claimed_ = false;
}

// Leaves the queued tasks where they are; they are no longer run, and `shutdown` drops them.
void AppCore::stop_loop() {
    {
        std::lock_guard lock(loop_->mutex);
        loop_->stopped = true;
        lending_ = false;
    }
    loop_->wake.notify_all();
}

std::optional<int> AppCore::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

const RestartImage* AppCore::restart_target() const {
    std::lock_guard lock(mutex_);
    // The pointer remains valid after the lock is released: `request_restart` fills `restart_`
    // only while no exit code is set, and sets one in the same step, so the image is not replaced
    // later.
    return restart_ ? &*restart_ : nullptr;
}

// Closes the core once; later calls return at the flag, so both `App` and the core's own
// destructor can call it. The order matters: first no new tasks, then the loop and the sources of
// tasks stop, and last the objects that those tasks might use are released.
void AppCore::shutdown() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(loop_->mutex);
        if (closed_) return;
        closed_ = true;
        // Swapped out so that the tasks are destroyed without the mutex. What they release may
        // call `post`, which takes the same mutex and now refuses.
        dropped.swap(loop_->tasks);
    }
    stop_loop();
    // The system grabber's thread may be delivering a press: it ends here,
    // before anything it reaches goes.
    if (shortcuts) shortcuts->stop_system_keys();
    // Queued tasks are dropped, not run; dropping them releases what they
    // hold (a call's reply rejects, handles to this core go).
    dropped.clear();
    pool.shutdown();
    // Handlers may hold handles to their window or to this core; drop them
    // so nothing keeps the application alive in a cycle.
    std::vector<std::shared_ptr<WindowState>> windows;
    std::vector<std::shared_ptr<TrayState>> trays;
    // An empty list, not null, takes the place of the old one, because `emit` and `add`
    // dereference the pointer without a check.
    std::shared_ptr<const Listeners> listeners = std::make_shared<Listeners>();
    {
        std::lock_guard lock(mutex_);
        // The old contents move into locals and are released at the end of the function, outside
        // `mutex_`, so a destructor that calls back into the core does not block on it.
        windows.swap(windows_);
        trays.swap(trays_);
        listeners.swap(listeners_);
    }
    for (auto& w : windows) clear_window_handlers(*w);
    handler = nullptr;
}

ListenerId AppCore::add_listener(EventListener listener) {
    // The 0 is a placeholder that `add` replaces. Exactly one of the two function slots is filled,
    // and that is how the emitters tell the kinds apart.
    return add({0, std::move(listener), nullptr});
}

ListenerId AppCore::add_message_listener(MessageListener listener) {
    return add({0, nullptr, std::move(listener)});
}

ListenerId AppCore::add(Listener listener) {
    std::lock_guard lock(mutex_);
    const ListenerId id = listener.id = next_listener_++;
    // The list is never changed in place: a changed copy replaces it, and an emit in progress
    // keeps walking its own snapshot. Listeners may therefore add or remove listeners while being
    // called.
    auto changed = std::make_shared<Listeners>(*listeners_);
    changed->push_back(std::move(listener));
    listeners_ = std::move(changed);
    return id;
}

// An unknown id changes nothing. A listener removed during an emit may still be called by that
// emit, whose snapshot contains it.
void AppCore::remove_listener(ListenerId id) {
    std::lock_guard lock(mutex_);
    auto changed = std::make_shared<Listeners>(*listeners_);
    std::erase_if(*changed, [id](const Listener& entry) { return entry.id == id; });
    listeners_ = std::move(changed);
}

// Calls the listeners one after another on the emitting thread, without holding `mutex_`. Payload
// listeners get the value as it is; the text form is built at most once and shared by the message
// listeners.
void AppCore::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::shared_ptr<const Listeners> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    const std::string name(event);
    std::optional<net::SharedText> message;  // built for the first message listener
    for (const Listener& listener : *listeners) {
        run_contained([&] {
            if (listener.value) return listener.value(name, payload);
            if (!message) message = net::SharedText::owning(event_message(event, payload));
            listener.message(*message);
        });
    }
}

// The counterpart of `emit` for a message that is already text: message listeners get it unparsed,
// and it is parsed only if a payload listener exists. For those it must be a JSON object with a
// "payload" member; otherwise the parse throws and is reported for each such listener, while
// message listeners are still served.
void AppCore::emit_message(std::string_view event, const net::SharedText& message) {
    std::shared_ptr<const Listeners> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    std::optional<std::string> name;
    std::optional<nlohmann::ordered_json> payload;  // read back for the first payload listener
    for (const Listener& listener : *listeners) {
        run_contained([&] {
            if (listener.message) return listener.message(message);
            if (!payload) {
                name.emplace(event);
                payload = std::move(nlohmann::ordered_json::parse(message.joined()).at("payload"));
            }
            listener.value(*name, *payload);
        });
    }
}

std::shared_ptr<WindowState> AppCore::add_window(const WindowConfig& window) {
    // Goes through the locking accessor before `mutex_` is taken below, as locking it twice would
    // hang. The first monitor of the list serves as the primary one.
    auto mons = monitors();
    std::optional<Monitor> primary;
    if (!mons.empty()) primary = mons.front();
    // `weak_from_this` needs a core already owned by a shared pointer, so windows cannot be added
    // in the constructor.
    auto w = make_window_state(weak_from_this(), window, primary);
    std::lock_guard lock(mutex_);
    windows_.push_back(w);
    return w;
}

void AppCore::remove_window(const WindowState* window) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
}

std::vector<std::shared_ptr<WindowState>> AppCore::windows() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can walk the windows while others are added or removed.
    return windows_;
}

std::vector<Monitor> AppCore::monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

void AppCore::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

Result<TrayIcon> AppCore::add_tray(TrayIconSpec spec) {
    // Built before the lock is taken. The check and the insertion share one lock, so two threads
    // adding the same id cannot both succeed, and a refused tray is released after the lock.
    auto tray = TRY(make_tray_state(weak_from_this(), std::move(spec)));
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_)
        if (tray_id(*t) == tray_id(*tray))
            return fail(fmt::format("a tray icon with id \"{}\" exists already", tray_id(*tray)));
    trays_.push_back(tray);
    return TrayIcon(tray);
}

std::optional<TrayIcon> AppCore::tray_by_id(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_)
        if (tray_id(*t) == id) return TrayIcon(t);
    return std::nullopt;
}

}  // namespace detail

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

const AppConfig& AppHandle::config() const {
    return core_->config;
}
StateRegistry& AppHandle::state() const {
    return core_->state;
}

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    core_->emit(event, payload);
}
void AppHandle::emit_message(std::string_view event, std::string_view message) const {
    core_->emit_message(event, net::SharedText::lent(message));
}
void AppHandle::emit_message(std::string_view event, const net::SharedText& message) const {
    core_->emit_message(event, message);
}
ListenerId AppHandle::listen_any(EventListener listener) const {
    return core_->add_listener(std::move(listener));
}
ListenerId AppHandle::listen_messages(MessageListener listener) const {
    return core_->add_message_listener(std::move(listener));
}
void AppHandle::unlisten(ListenerId id) const {
    core_->remove_listener(id);
}

void AppHandle::post(Task task) const {
    core_->post(std::move(task));
}
void AppHandle::spawn_blocking(Task task) const {
    core_->pool.spawn(std::move(task));
}
bool AppHandle::on_loop_thread() const {
    return core_->on_loop_thread();
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    for (auto& w : core_->windows()) {
        Window window(w);
        if (window.label() == label) return window;
    }
    return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    for (auto& w : core_->windows()) out.emplace_back(w);
    return out;
}

std::vector<Monitor> AppHandle::monitors() const {
    return core_->monitors();
}
void AppHandle::set_monitors(std::vector<Monitor> monitors) const {
    core_->set_monitors(std::move(monitors));
}

const std::optional<Icon>& AppHandle::default_window_icon() const {
    return core_->config.default_window_icon;
}
Result<TrayIcon> AppHandle::add_tray(TrayIconSpec spec) const {
    return core_->add_tray(std::move(spec));
}
std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
    return core_->tray_by_id(id);
}
// Null when the application was built without the global shortcut plugin. The core owns the
// object, so the pointer must not outlive it.
GlobalShortcuts* AppHandle::global_shortcuts() const {
    return core_->shortcuts.get();
}

void AppHandle::exit(int code) const {
    core_->request_exit(code);
}

namespace {
// The arguments this process was started with, from /proc/self/cmdline.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Each argument ends with a NUL, so "kyv\0\0--x\0" yields "kyv", an empty argument and
        // "--x". Empty arguments are kept, and an unreadable file yields none.
        if (all[i] != '\0') continue;
        args.push_back(all.substr(start, i - start));
        start = i + 1;
    }
    return args;
}
}  // namespace

bool AppHandle::claim_restart() const {
    return core_->claim_restart();
}
void AppHandle::release_restart() const {
    core_->release_restart();
}
void AppHandle::restart(RestartImage image) const {
    core_->request_restart(std::move(image));
}

Result<platform::UniqueFd> hold_program_file(const std::filesystem::path& path) {
    // The descriptor refers to the file itself, not its name, so `restart_program` still runs this
    // file if the path is replaced later. `O_PATH` needs no read permission on it.
    platform::UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return fail(util::os_error_text(errno));
    return fd;
}

// Replaces the process with the new program, using the original arguments and the current
// environment. If that fails, it runs the old program's file instead, and if that fails too, it
// panics. A successful exec does not return, so code after either call handles failure only.
void restart_program(const RestartImage& image,
                     const std::function<void(std::string_view why)>& started_again) {
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    // These pointers lead into `args`, which must stay unchanged until the exec; the null below
    // ends the list as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    platform::log(platform::LogLevel::Info,
                  fmt::format("stopping: restarting as {}", image.program.string()));
    // Exec discards unwritten stdio buffers, so they are flushed first. Marking the descriptors
    // close-on-exec instead of closing them keeps both program files usable here, including for
    // the second attempt.
    std::fflush(nullptr);
    // Only stdin, stdout and stderr pass to the new program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fexecve(image.program_file.get(), argv.data(), environ);
    const std::string why = util::os_error_text(errno);
    platform::log(platform::LogLevel::Error,
                  fmt::format("could not start {} ({}); starting again as it was",
                              image.program.string(), why));
    // Called before the second attempt, since nothing in this process can run after a successful
    // exec. Its output is why the buffers are flushed once more.
    if (started_again) started_again(why);
    std::fflush(nullptr);
    ::fexecve(image.own_file.get(), argv.data(), environ);
    util::panic(fmt::format("could not restart the application: {}", std::strerror(errno)));
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return platform::app_data_dir(core_->config.identifier);
}

// ---- Payload, Reply, invoke ----

Payload::Payload(nlohmann::json args)
    : body_(args.is_null() ? nlohmann::json::object() : std::move(args)) {}

Payload Payload::from_bytes(std::vector<std::uint8_t> bytes) {
    Payload p;
    p.body_ = std::move(bytes);
    return p;
}

// A document that is just null becomes an empty object through the constructor. Repeated keys are
// not an error here; they are kept in the payload for whoever wants to check them.
Result<Payload, json::ReadError> Payload::from_json_text(std::string_view text,
                                                         json::ReadOptions options) {
    auto document = TRY(json::read_reporting_duplicates(text, options));
    Payload p(std::move(document.value));
    p.duplicates_ = std::move(document.duplicates);
    return p;
}

struct Reply::State {
    std::string command;
    AnswerCallback on_answer;
    std::atomic<bool> answered{false};

    bool answer(Answer a) {
        // The atomic exchange lets one answer through even when several threads try at once; the
        // others get false.
        if (answered.exchange(true)) return false;
        if (on_answer) detail::run_contained([&] { on_answer(std::move(a)); });
        return true;
    }
    // Runs when the last copy of the reply goes. A call that nobody answered is rejected here, so
    // its caller is not left waiting. Since `answer` contains exceptions, the callback cannot
    // throw out of this destructor.
    ~State() {
        if (!answered.load())
            answer(std::unexpected(nlohmann::ordered_json(reply_dropped_text(command))));
    }
};

Reply::Reply(std::string command, AnswerCallback on_answer) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->on_answer = std::move(on_answer);
}

bool Reply::resolve(nlohmann::ordered_json value) const {
    return state_->answer(std::move(value));
}
bool Reply::reject(nlohmann::ordered_json error) const {
    if (error.is_string()) {
        auto& text = error.get_ref<std::string&>();
        // `kept` is a length in bytes after cutting at whole characters. A text over the limit
        // keeps that many characters and gains the ellipsis on top; errors that are not strings
        // pass uncut.
        const std::size_t kept = text::cut_to_scalars(text, kMaxRejectionChars).size();
        if (kept < text.size()) text.replace(kept, std::string::npos, "…");
    }
    return state_->answer(std::unexpected(std::move(error)));
}
bool Reply::answered() const {
    return state_->answered.load();
}

std::string command_not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}
std::string reply_dropped_text(std::string_view command) {
    return fmt::format("Command {} ended without a reply", command);
}
std::string state_not_registered_text(std::string_view key, std::string_view command) {
    return fmt::format("state for key `{}` of command `{}` is not registered", key, command);
}

namespace {

// The call delivered to the application's command handler.
Task call_task(const AppHandle& app, std::string command, Payload args, AnswerCallback on_answer,
               std::string window) {
    // The captured handle keeps the core alive while the core's queue holds the task, which is a
    // cycle until the task is run or dropped. The captures are moved out on running, so the task
    // is good for one run.
    return [app, command = std::move(command), args = std::move(args),
            on_answer = std::move(on_answer), window = std::move(window)]() mutable {
        // Takes a copy of the name, which is moved into the call further down. If the handler
        // claims the call but neither answers nor keeps the reply, this last copy rejects it on
        // leaving the scope, also when the handler throws.
        Reply reply(command, std::move(on_answer));
        const CommandHandler& handler = app.core().handler;
        bool found = false;
        if (handler) {
            // The handler owns the call; the shell keeps `reply` to answer a miss.
            found = handler(Call{command, std::move(args), app, std::move(window), reply});
        }
        // Has no effect if the handler returned false after answering, as the first answer stands.
        if (!found) reply.reject(command_not_found_text(command));
    };
}

}  // namespace

// Queues the call even when made on the loop's thread, so the handler does not run inside its
// caller.
void invoke(const AppHandle& app, std::string command, Payload args, AnswerCallback on_answer,
            std::string window) {
    app.post(call_task(app, std::move(command), std::move(args), std::move(on_answer),
                       std::move(window)));
}

// The handler and `on_answer` may run on this thread before the function returns, so the caller
// must not hold a lock that either of them takes.
void invoke_here_when_free(const AppHandle& app, std::string command, Payload args,
                           AnswerCallback on_answer, std::string window) {
    app.core().run_here_or_post(call_task(app, std::move(command), std::move(args),
                                          std::move(on_answer), std::move(window)));
}

// ---- App, Builder ----

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() {
    // A moved-from `App` has no core. For the others the core is closed here even if handles still
    // keep it in memory.
    if (core_) core_->shutdown();
}

AppHandle App::handle() const {
    return AppHandle(core_);
}
int App::run() {
    return core_->run();
}
std::size_t App::poll() {
    return core_->poll();
}
std::optional<int> App::exit_code() const {
    return core_->exit_code();
}
const RestartImage* App::restart_target() const {
    return core_->restart_target();
}

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

// Sets up handler, plugins and windows before the setup hook, so the hook finds them in place.
Result<App> Builder::build(AppConfig config) {
    auto core = std::make_shared<detail::AppCore>(std::move(config));
    core->handler = handler_;
    for (auto& p : plugins_) {
        if (auto* shortcuts = std::get_if<GlobalShortcutPlugin>(&p)) {
            core->shortcuts = std::make_shared<GlobalShortcuts>(core, shortcuts->on_shortcut,
                                                                shortcuts->on_system_keys);
            if (shortcuts->system_keys) core->shortcuts->use_system_keys(shortcuts->system_keys);
        } else if (auto* updater = std::get_if<UpdaterPlugin>(&p))
            core->state.manage(*updater);
        else if (auto* opener = std::get_if<OpenerPlugin>(&p))
            core->state.manage(*opener);
    }
    // Reads the core's copy, because `config` was moved from above.
    for (const auto& w : core->config.windows) core->add_window(w);
    // Created before the hook runs: if the hook fails, returning the error destroys `app`, which
    // shuts the core down.
    App app(core);
    if (setup_) TRY(setup_(app.handle()));
    return app;
}

// The `App` is gone when this returns, and its restart target with it. A caller that wants to
// restart uses `build` and `App::run` instead.
Result<int> Builder::run(AppConfig config) {
    auto app = TRY(build(std::move(config)));
    return app.run();
}

}  // namespace kyv::shell
