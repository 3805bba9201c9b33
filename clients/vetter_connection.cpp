/*
 * Runs the client side of a local-socket link to the Vetter scanning service, where each scan is a
 * numbered job. scan() sends INIT, pumps the HTTP body out as DATA_CHUNK messages, then sends
 * SCAN_REQUEST; on_scanned hands the caller a vetter_stream_t that reads the body back through
 * request_data. Only one DATA_CHUNK is in flight per connection: other jobs park their chunk until
 * on_output_drained. Incoming messages go through on_message and dispatch; the handlers fill jobs_
 * and return callbacks to run after parsing. A protocol error, on_error or the destructor fails
 * all pending jobs through fail_job.
 */
#include "clients/vetter_connection.hpp"

#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>

#include "app/core/config_holder.hpp"
#include "app/core/inventory.hpp"
#include "clients/vetter_stream.hpp"
#include "common/enum_text.hpp"
#include "common/error_category.hpp"
#include "common/error_convert.hpp"
#include "common/log.hpp"
#include "common/what.hpp"

namespace ic {

namespace {

// Upper bound assigned to max_message_size in the constructor.
constexpr std::uint32_t largest_message = 67108864;

using server_tag_t = vr::ServerMessage::ServerMessageTag;

const boost::system::error_code& link_disconnected()
{
    // Built once on first use and returned by reference, so every caller shares the same code
    // object.
    static const boost::system::error_code code = ox::make_error_code(ox::EC_LINK_DISCONNECTED);
    return code;
}

// A required field is missing: "<TAG>: Check failed: <test>".
void require(bool present, const vr::ServerMessage& message, const char* test)
{
    // The system_error thrown here is caught in on_message, which then breaks the whole link.
    if (!present)
        throw boost::system::system_error(ox::make_error_code(ox::EC_PROTOCOL_VIOLATION),
                                          cf_enum_text(message.tag()) + ": Check failed: " + test);
}

} // namespace

std::shared_ptr<vetter_connection_t> vetter_connection_t::connect(inventory_t& inventory,
                                                                  const boost::filesystem::path& path)
{
    auto socket = std::make_shared<cf_ipc_socket_t>(inventory.io_context);
    const boost::asio::local::stream_protocol::endpoint endpoint(path.string());
    boost::system::error_code error;
    // Open errors skip connect, and either failure is thrown as a filesystem_error that carries
    // the socket path.
    socket->open(boost::asio::local::stream_protocol(), error);
    if (!error)
        socket->connect(endpoint, error);
    if (error)
        throw boost::filesystem::filesystem_error("connect", path, error);

    auto connection = std::make_shared<vetter_connection_t>(inventory);
    connection->socket = std::move(socket);
    // Reading starts before HELLO is sent, so no reply can arrive unread.
    connection->start_read();

    vr::ClientMessage hello;
    hello.set_tag(vr::ClientMessage::HELLO);
    hello.set_origin(ox::APP_TRAXD);
    hello.set_origin_pid(static_cast<std::uint32_t>(::getpid()));
    hello.set_soft_error(true);
    connection->send(hello);
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, connection->prefix() + " --> HELLO pid=" + std::to_string(hello.origin_pid()));
    return connection;
}

vetter_connection_t::vetter_connection_t(inventory_t& inventory)
    : inventory_(inventory), executor_(inventory.io_context.get_executor())
{
    // Set before anything is read, so incoming messages are limited from the first one.
    max_message_size = largest_message;
    // Each config change rewrites the options in the prebuilt scan_request_, and later
    // SCAN_REQUESTs pick them up.
    settings_slot_ = inventory.config_holder->changed.connect([this] { load_scan_options(); });
    scan_request_.set_tag(vr::ClientMessage::SCAN_REQUEST);
    scan_request_.mutable_scan_options()->set_cure(false);
    load_scan_options();
}

vetter_connection_t::~vetter_connection_t()
{
    // fail_job only posts the callbacks to the executor, so they run after this object is gone and
    // must not rely on it.
    for (auto& [number, job] : jobs_)
        fail_job(job, link_disconnected());
}

std::shared_ptr<cf_ipc_link_t> vetter_connection_t::shared_self()
{
    // Exposes this object's shared ownership through the base link type.
    return shared_from_this();
}

std::string vetter_connection_t::prefix() const
{
    std::ostringstream text;
    // The object address tells apart the log lines of concurrent connections.
    text << "Vetter " << static_cast<const void*>(this);
    return text.str();
}

void vetter_connection_t::post(std::function<void()> work)
{
    // Defers the work to the io_context executor, so completions never run inside the caller's
    // stack.
    boost::asio::post(executor_, std::move(work));
}

bool vetter_connection_t::send(const vr::ClientMessage& message)
{
    // On an unusable link nothing is queued and false is returned, which callers use to skip their
    // logging.
    if (!usable())
        return false;
    async_send_message(message);
    return true;
}

void vetter_connection_t::send_tagged(vr::ClientMessage::ClientMessageTag tag, unsigned job, const char* name)
{
    vr::ClientMessage message;
    message.set_tag(tag);
    message.set_job_id(job);
    if (send(message) && cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, prefix() + " --> " + name + " job_id=" + std::to_string(job));
}

void vetter_connection_t::load_scan_options()
{
    // Copies only the configured limits. cure stays false as set in the constructor, and
    // report_component_info is set per request.
    const ox::TRAXDConfig& config = inventory_.config_holder->config;
    vr::ScanOptions* options = scan_request_.mutable_scan_options();
    options->set_scan_timeout_ms(config.scan_timeout());
    options->set_heuristic_analysis(config.heuristic_analysis());
    options->set_packer_max_level(config.packer_max_level());
    options->set_archive_max_level(config.archive_max_level());
    options->set_mail_max_level(config.mail_max_level());
    options->set_container_max_level(config.container_max_level());
    options->set_max_compression_ratio(config.max_compression_ratio());
}

// Numbers go round after 2^32 jobs; 0 and numbers still in use are skipped,
// so that two live jobs never share one.
unsigned vetter_connection_t::next_job_number()
{
    do
        ++job_counter_;
    while (job_counter_ == 0 || jobs_.contains(job_counter_));
    return job_counter_;
}

// What the continuations of one scan need; they hold the connection only
// weakly, and the job's read-back state for themselves.
struct vetter_connection_t::scan_t {
    boost::asio::any_io_executor executor;
    std::weak_ptr<vetter_connection_t> connection;
    unsigned job;
    std::shared_ptr<receive_buffer_t> buffer;
    bool report_component_info;
    scan_callback_t callback;

    // The scan failed: the callback gets the body all the same, `body`
    // being the part of it that was never read (null when all was).
    void fail(const body_t& body, const boost::system::error_code& error) const
    {
        if (const auto self = connection.lock())
            self->mark_handed_over(job);
        // The stream built here keeps serving the body: read-back data first, then the unread part
        // of `body`. An empty error becomes link_disconnected, so the callback always sees a
        // failure.
        callback(ox::ScanReport(), vetter_stream_t::make_after_failure(executor, connection, job, buffer, body),
                 error ? error : link_disconnected());
    }
};

void vetter_connection_t::scan(const body_t& body, bool report_component_info, const scan_callback_t& callback)
{
    // INIT goes out before the job entry exists. Only the chunk sends and the scan request below
    // need the entry.
    const unsigned job = next_job_number();
    send_tagged(vr::ClientMessage::INIT, job, "INIT");
    // The continuations share this state and hold the connection only weakly, so a dropped
    // connection ends the scan through fail() rather than being kept alive.
    const auto state = std::make_shared<const scan_t>(scan_t{
        executor_, weak_from_this(), job, std::make_shared<receive_buffer_t>(), report_component_info, callback});
    // operator[] creates the job entry. Its buffer is the one the resulting stream will later read
    // from.
    jobs_[job].buffer = state->buffer;
    send_data(job, body, [state, body](const boost::system::error_code& error) { on_body_sent(state, body, error); });
}

void vetter_connection_t::on_body_sent(const std::shared_ptr<const scan_t>& scan, const body_t& body,
                                       const boost::system::error_code& error)
{
    const auto self = scan->connection.lock();
    // A send error, or a connection that is gone, fails the scan with the body, so the caller
    // still gets the part that was not sent.
    if (error || !self)
        return scan->fail(body, error);
    self->send_scan_request(scan->job, scan->report_component_info,
                            [scan](const ox::ScanReport& report, const boost::system::error_code& error) {
                                on_scanned(scan, report, error);
                            });
}

void vetter_connection_t::on_scanned(const std::shared_ptr<const scan_t>& scan, const ox::ScanReport& report,
                                     const boost::system::error_code& error)
{
    // Failing here passes no body: all of it was read and sent, and the stream serves it from the
    // buffer.
    if (error || scan->connection.expired())
        return scan->fail(nullptr, error);
    // Vetter holds the body now and answers for it.
    scan->buffer->keeping = false;
    scan->buffer->kept.clear();
    scan->callback(report, vetter_stream_t::make(scan->executor, scan->connection, scan->job, scan->buffer, false),
                   boost::system::error_code());
}

void vetter_connection_t::mark_handed_over(unsigned job)
{
    if (const auto found = jobs_.find(job); found != jobs_.end())
        found->second.handed_over = true;
}

void vetter_connection_t::send_data(unsigned job, const body_t& body, const completion_t& completion)
{
    // The shared self keeps the connection alive while the body source is producing the chunk.
    body->async_receive_chunk([self = shared_from_this(), job, body,
                               completion](io::http::body_chunk_t& chunk, const boost::system::error_code& error) {
        self->on_body_chunk(job, body, completion, chunk, error);
    });
}

void vetter_connection_t::on_body_chunk(unsigned job, const body_t& body, const completion_t& completion,
                                        io::http::body_chunk_t& chunk, const boost::system::error_code& error)
{
    const auto found = jobs_.find(job);
    // The job was destroyed or the connection failed meanwhile, so the pump stops with a
    // disconnect.
    if (found == jobs_.end())
        return completion(link_disconnected());
    receive_buffer_t& buffer = *found->second.buffer;
    // Any error other than end_of_stream aborts the pump and is passed to the completion
    // unchanged.
    if (error && error != io::end_of_stream)
        return completion(error);
    if (error) {
        buffer.trailers = chunk.trailers;
        buffer.body_ended = true;
        // Every job sends at least one chunk; bytes that came with the end
        // go out too.
        if (!buffer.end && chunk.data.empty())
            return completion(boost::system::error_code());
        if (!chunk.data.empty())
            buffer.end = false;
        return send_data_chunk(job, chunk.data, completion);
    }
    // Marks that this job has sent data.
    buffer.end = false;
    const std::weak_ptr<vetter_connection_t> weak = weak_from_this();
    // The next chunk is read only after this one completes, so each job has at most one chunk
    // waiting. The weak capture lets the pump stop if the connection dies in between.
    send_data_chunk(job, chunk.data, [weak, job, body, completion](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (!self)
            return completion(link_disconnected());
        if (error)
            return completion(error);
        self->send_data(job, body, completion);
    });
}

void vetter_connection_t::send_data_chunk(unsigned job, const orx::buffer_t& data, const completion_t& completion)
{
    const auto found = jobs_.find(job);
    if (found == jobs_.end()) {
        post([completion] { completion(link_disconnected()); });
        return;
    }
    job_t& state = found->second;
    // After a hand-over, an errored job stops sending. The chunk is recorded as unsent so the
    // stream can still serve it.
    if (!usable() || (state.error && state.handed_over)) {
        // The chunk stays the job's, to follow what Vetter received.
        state.buffer->unsent = data;
        const boost::system::error_code error = usable() ? state.error : link_disconnected();
        if (completion)
            post([completion, error] { completion(error); });
        return;
    }
    // A chunk of another job is still being written. This one waits in the job's slot and in FIFO
    // order, and on_output_drained resumes it.
    if (chunk_in_flight_) {
        state.waiting_chunk = data;
        state.send_completion = completion;
        state.parked = true;
        waiting_jobs_.push_back(job);
        return;
    }
    vr::ClientMessage message;
    message.set_tag(vr::ClientMessage::DATA_CHUNK);
    message.set_job_id(job);
    message.set_data(data.data(), data.size());
    send(message);
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, prefix() + " --> DATA_CHUNK job_id=" + std::to_string(job) +
                                 " data_size=" + std::to_string(data.size()));
    chunk_in_flight_ = true;
    // While keeping is set, copies of sent chunks are held so the body can be served back.
    // on_scanned turns keeping off once Vetter answers for it.
    if (state.buffer->keeping && !data.empty())
        state.buffer->kept.push_back(data);
    // Success is reported once the message is queued, not when it is written; the in-flight flag
    // does the pacing.
    if (completion)
        post([completion] { completion(boost::system::error_code()); });
}

void vetter_connection_t::on_output_drained()
{
    // Clears the flag and resumes queued jobs in FIFO order. A resumed chunk sets the flag again
    // and ends the loop, so one chunk goes out per drain. A resumed job that fails its send sets
    // no flag, and the next one is tried.
    chunk_in_flight_ = false;
    while (!waiting_jobs_.empty() && !chunk_in_flight_) {
        const unsigned job = waiting_jobs_.front();
        waiting_jobs_.pop_front();
        const auto found = jobs_.find(job);
        // Queue entries can be stale: the job was destroyed, or fail_job already unparked it and
        // handed its chunk back.
        if (found == jobs_.end() || !found->second.parked)
            continue;
        job_t& state = found->second;
        state.parked = false;
        const orx::buffer_t data = std::exchange(state.waiting_chunk, {});
        const completion_t completion = std::exchange(state.send_completion, {});
        send_data_chunk(job, data, completion);
    }
}

void vetter_connection_t::send_scan_request(unsigned job, bool report_component_info, const scan_response_t& completion)
{
    const auto found = jobs_.find(job);
    // An unusable link or a missing job means disconnection; otherwise the job's own error (set by
    // an alarm) blocks the request.
    const boost::system::error_code error =
        !usable() || found == jobs_.end() ? link_disconnected() : found->second.error;
    if (error) {
        post([completion, error] { completion(ox::ScanReport(), error); });
        return;
    }
    // Stored so on_scan_response can find it. A SCAN_RESPONSE for a job without it breaks the
    // link.
    found->second.scan_callback = completion;
    // The one prebuilt request is reused, so job_id and the report flag are overwritten for each
    // send.
    scan_request_.set_job_id(job);
    scan_request_.mutable_scan_options()->set_report_component_info(report_component_info);
    send(scan_request_);
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, prefix() + " --> SCAN_REQUEST job_id=" + std::to_string(job));
}

void vetter_connection_t::request_data(unsigned job, const read_handler_t& handler)
{
    const auto found = jobs_.find(job);
    boost::system::error_code error;
    if (!usable() || found == jobs_.end())
        error = link_disconnected();
    else if (found->second.error && !found->second.handed_over)
        error = found->second.error;
    if (error) {
        post([handler, error] { handler(orx::buffer_t(), error); });
        return;
    }
    job_t& state = found->second;
    state.read_handler = handler;
    // A new GET_DATA_REQUEST goes out only when no announced bytes are still due. Otherwise the
    // handler waits for the DATA_CHUNKs already announced.
    if (state.buffer->remaining == 0)
        send_tagged(vr::ClientMessage::GET_DATA_REQUEST, job, "GET_DATA_REQUEST");
}

void vetter_connection_t::destroy_job(unsigned job)
{
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, "vetter_connection_t::destroy_job: job_id=" + std::to_string(job));
    const auto found = jobs_.find(job);
    if (found == jobs_.end())
        return;
    // RESET is skipped only for a job that failed before the hand-over.
    if (!found->second.error || found->second.handed_over)
        send_tagged(vr::ClientMessage::RESET, job, "RESET");
    jobs_.erase(found);
}

void vetter_connection_t::fail_job(job_t& job, const boost::system::error_code& error)
{
    // A parked chunk goes back into the buffer as unsent, so the stream can still serve it; its
    // queue entry is skipped later.
    if (job.parked) {
        job.parked = false;
        job.buffer->unsent = std::exchange(job.waiting_chunk, {});
    }
    // Each callback is taken out with exchange, so failing a job twice (an alarm, then the link)
    // calls nothing twice. Posting keeps the callbacks out of the jobs_ loops that call this.
    if (job.send_completion)
        post([completion = std::exchange(job.send_completion, {}), error] { completion(error); });
    // A pending scan callback takes precedence. The read handler is failed only when no scan
    // callback is waiting.
    if (job.scan_callback)
        post([callback = std::exchange(job.scan_callback, {}), error] { callback(ox::ScanReport(), error); });
    else if (job.read_handler)
        post([handler = std::exchange(job.read_handler, {}), error] { handler(orx::buffer_t(), error); });
}

void vetter_connection_t::on_message(google::protobuf::io::ZeroCopyInputStream& body)
{
    // After the link breaks, later messages are dropped unparsed.
    if (broken_)
        return;
    std::function<void()> then;
    try {
        vr::ServerMessage message;
        if (!message.ParseFromZeroCopyStream(&body))
            throw boost::system::system_error(ox::make_error_code(ox::EC_BAD_MESSAGE_FORMAT));
        // Handlers return their callback instead of calling it. It runs after the try block, so
        // exceptions thrown by callers' code are not caught and taken for protocol errors.
        then = dispatch(message);
    } catch (const boost::system::system_error& e) {
        if (cf_log_threshold <= cf_log_warning)
            cf_log(cf_log_warning, prefix() + ": " + cf_what(e));
        // eof is mapped to link_disconnected in on_error, so a malformed or unexpected message
        // looks like a lost link.
        on_error(boost::asio::error::eof);
        return;
    }
    if (then)
        then();
}

std::function<void()> vetter_connection_t::dispatch(vr::ServerMessage& message)
{
    switch (message.tag()) {
    case vr::ServerMessage::SCAN_RESPONSE:
        return on_scan_response(message);
    case vr::ServerMessage::GET_DATA_RESPONSE:
        return on_data_response(message);
    case vr::ServerMessage::DATA_CHUNK:
        return on_data_chunk(message);
    case vr::ServerMessage::ALARM:
        // An alarm posts its callbacks through fail_job, so there is nothing to run afterwards.
        on_alarm(message);
        return nullptr;
    default:
        // Any other tag is a protocol error and breaks the link.
        throw boost::system::system_error(ox::make_error_code(ox::EC_INVALID_OPERATION), cf_enum_text(message.tag()));
    }
}

std::function<void()> vetter_connection_t::on_scan_response(vr::ServerMessage& message)
{
    require(message.has_job_id(), message, "message.has_job_id()");
    require(message.has_scan_report(), message, "message.has_scan_report()");
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, prefix() + " <-- SCAN_RESPONSE job_id=" + std::to_string(message.job_id()));
    const auto found = jobs_.find(message.job_id());
    // A reply for a destroyed job is ignored.
    if (found == jobs_.end())
        return nullptr;
    if (!found->second.scan_callback)
        throw boost::system::system_error(ox::make_error_code(ox::EC_UNEXPECTED_MESSAGE));
    auto report = std::make_shared<ox::ScanReport>();
    // The report is swapped into shared storage instead of copied, which keeps the returned
    // callback copyable.
    report->Swap(message.mutable_scan_report());
    return [callback = std::exchange(found->second.scan_callback, {}), report] {
        callback(*report, boost::system::error_code());
    };
}

std::function<void()> vetter_connection_t::on_data_response(const vr::ServerMessage& message)
{
    require(message.has_job_id(), message, "message.has_job_id()");
    require(message.has_data_size(), message, "message.has_data_size()");
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, prefix() + " <-- GET_DATA_RESPONSE job_id=" + std::to_string(message.job_id()) +
                                 " data_size=" + std::to_string(message.data_size()));
    const auto found = jobs_.find(message.job_id());
    if (found == jobs_.end())
        return nullptr;
    job_t& job = found->second;
    // Records how many bytes the following DATA_CHUNKs will carry. A nonzero size returns nothing,
    // because the data comes in those chunks.
    job.buffer->remaining = message.data_size();
    if (message.data_size() != 0)
        return nullptr;
    // A zero size means the read-back is complete. A waiting reader gets end_of_stream with no
    // data.
    job.buffer->end = true;
    if (!job.read_handler)
        return nullptr;
    return [handler = std::exchange(job.read_handler, {})] { handler(orx::buffer_t(), io::end_of_stream); };
}

std::function<void()> vetter_connection_t::on_data_chunk(vr::ServerMessage& message)
{
    require(message.has_job_id(), message, "message.has_job_id()");
    require(message.has_data(), message, "message.has_data()");
    const std::size_t length = message.data().size();
    if (cf_log_threshold <= cf_log_debug)
        cf_log(cf_log_debug, prefix() + " <-- DATA_CHUNK job_id=" + std::to_string(message.job_id()) +
                                 " data_size=" + std::to_string(length));
    const auto found = jobs_.find(message.job_id());
    if (found == jobs_.end())
        return nullptr;
    job_t& job = found->second;
    receive_buffer_t& buffer = *job.buffer;
    // More than Vetter announced would be bytes of no answer at all.
    if (length > buffer.remaining)
        throw boost::system::system_error(ox::make_error_code(ox::EC_PROTOCOL_VIOLATION),
                                          "DATA_CHUNK: more data than announced");
    // For example, after 100 bytes are announced, a 60-byte chunk leaves 40, and a following
    // 50-byte chunk throws.
    buffer.remaining -= length;
    if (buffer.remaining == 0)
        buffer.end = true;
    orx::buffer_t data(message.data());
    // With no reader waiting, the chunk is queued in the buffer for the stream to take later.
    if (!job.read_handler) {
        buffer.buffered.push_back(data);
        return nullptr;
    }
    return [handler = std::exchange(job.read_handler, {}), data] { handler(data, boost::system::error_code()); };
}

void vetter_connection_t::on_alarm(const vr::ServerMessage& message)
{
    require(message.has_job_id(), message, "message.has_job_id()");
    require(message.has_error(), message, "message.has_error()");
    if (cf_log_threshold <= cf_log_warning)
        cf_log(cf_log_warning,
               prefix() + ": ALARM job_id=" + std::to_string(message.job_id()) + ": " + cf_error_text(message.error()));
    const auto found = jobs_.find(message.job_id());
    if (found == jobs_.end())
        return;
    // The error is kept on the job, so later sends, reads and scan requests report it.
    found->second.error = ox::make_error_code(message.error().code());
    fail_job(found->second, found->second.error);
}

void vetter_connection_t::on_error(const boost::system::error_code& error)
{
    // Runs once; later reports of the same failure are ignored.
    if (broken_)
        return;
    broken_ = true;
    // eof becomes link_disconnected here, and only for the log message. Jobs are failed with
    // link_disconnected in every case.
    const boost::system::error_code reported = error == boost::asio::error::eof ? link_disconnected() : error;
    if (cf_log_threshold <= cf_log_warning)
        cf_log(cf_log_warning, prefix() + ": " + reported.message());
    // Nothing more will come: whatever waits for Vetter fails now rather
    // than when the last holder lets go.
    for (auto& [number, job] : jobs_)
        fail_job(job, link_disconnected());
    // Called last, after every pending callback has been posted.
    closed();
}

} // namespace ic
