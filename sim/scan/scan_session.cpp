#include "sim/scan/scan_session.h"

#include <algorithm>
#include <cstring>


namespace vk::simscan {
namespace {

// Length of the block that starts with these four bytes.
std::size_t block_size(const std::uint8_t *magic)
{
    return std::memcmp(magic, "SCNX", 4) == 0 ? kExtendedCommandSize : kCommandSize;
}

} // namespace

ScanSession::ScanSession(SessionConfig config) : config_(std::move(config))
{
    if (!config_.scanner)
        config_.scanner = std::make_shared<ScannerState>();
}

ScanSession::~ScanSession()
{
    if (holds_scanner_)
        config_.scanner->end_job();
}

void ScanSession::receive(const std::uint8_t *data, std::size_t len, std::uint64_t now_ms)
{
    while (len > 0) {
        const std::size_t need = pending_len_ < 4 ? 4 : block_size(pending_);
        const std::size_t take = std::min(len, need - pending_len_);
        std::memcpy(pending_ + pending_len_, data, take);
        pending_len_ += take;
        data += take;
        len -= take;
        if (pending_len_ < need || need == 4)
            continue;
        pending_len_ = 0;
        take_block(pending_, now_ms);
    }
}

void ScanSession::take_block(const std::uint8_t *block, std::uint64_t now_ms)
{
    if (std::memcmp(block, "STOP", 4) == 0) {
        if (streaming()) {
            header_left_ = 0;
            image_left_ = 0;
            ++jobs_stopped_;
            job_over();
        }
        return;
    }
    if (streaming())
        return;
    if (std::memcmp(block, "SCNX", 4) == 0)
        return start_extended(block, now_ms);
    if (std::memcmp(block, "INFO", 4) == 0) {
        std::uint8_t caps[kCapsSize];
        encode_caps(config_.scanner->caps(), caps);
        return start_reply(caps, sizeof caps, Job::Caps);
    }
    start_scan(block, now_ms);
}

void ScanSession::start_scan(const std::uint8_t *block, std::uint64_t now_ms)
{
    ScanCommand cmd;
    const CommandKind kind = decode_command(block, kCommandSize, &cmd);
    ScanReply reply;
    reply.width = cmd.width;
    reply.height = cmd.height;
    Job job = Job::Error;
    if (kind == CommandKind::Scan) {
        job = Job::Chart;
        image_ = ImageStream::chart(cmd.width, cmd.height);
        image_total_ = image_left_ = image_bytes(cmd.width, cmd.height);
        pacer_ = RatePacer(cmd.rate ? cmd.rate : config_.default_rate, now_ms);
        config_.scanner->begin_unchecked_job();
        holds_scanner_ = true;
    } else {
        reply.status = kind == CommandKind::BadSize ? kReplyBadSize : kReplyBadCommand;
    }
    std::uint8_t head[kReplySize];
    encode_reply(reply, head);
    start_reply(head, sizeof head, job);
}

void ScanSession::start_extended(const std::uint8_t *block, std::uint64_t now_ms)
{
    ExtendedScan cmd;
    const ExtendedKind kind = decode_extended_scan(block, &cmd);
    ScanReply reply;
    reply.width = cmd.window.width;
    reply.height = cmd.window.height;
    if (kind == ExtendedKind::BadCommand)
        reply.status = kReplyBadCommand;
    else if (kind == ExtendedKind::BadSize)
        reply.status = kReplyBadSize;
    else
        reply.status = config_.scanner->begin_job(cmd.source);
    if (reply.status == kReplyOk) {
        holds_scanner_ = true;
        image_ = ImageStream::window(cmd.window);
        image_total_ = image_left_ = window_bytes(cmd.window);
        pacer_ = RatePacer(cmd.rate ? cmd.rate : config_.default_rate, now_ms);
    } else {
        image_total_ = image_left_ = 0; // refused: the reply alone, and the session goes on
    }
    std::uint8_t head[kReplySize];
    encode_reply(reply, head);
    start_reply(head, sizeof head, Job::Window);
}

void ScanSession::start_reply(const std::uint8_t *bytes, std::size_t len, Job job)
{
    std::memcpy(header_, bytes, len);
    header_size_ = header_left_ = len;
    job_ = job;
    if (job != Job::Chart && job != Job::Window)
        image_total_ = image_left_ = 0;
}

void ScanSession::job_over()
{
    ++jobs_ended_;
    if (holds_scanner_) {
        config_.scanner->end_job();
        holds_scanner_ = false;
    }
    job_ = Job::None;
}

std::size_t ScanSession::produce(std::uint8_t *out, std::size_t max, std::uint64_t now_ms)
{
    std::size_t n = 0;
    if (header_left_ > 0) {
        n = std::min(max, header_left_);
        std::memcpy(out, header_ + (header_size_ - header_left_), n);
        header_left_ -= n;
    }
    if (header_left_ == 0 && image_left_ > 0 && n < max) {
        std::uint64_t room = std::min<std::uint64_t>(max - n, image_left_);
        const std::uint64_t sent = image_total_ - image_left_;
        if (config_.vanish_after != kNeverVanish)
            room = std::min<std::uint64_t>(room, config_.vanish_after - std::min(sent, config_.vanish_after));
        const auto take = static_cast<std::size_t>(std::min(room, pacer_.allowance(now_ms)));
        if (config_.image.noise)
            fill_noise(config_.image.seed, sent, out + n, take);
        else
            image_.fill(sent, out + n, take);
        pacer_.sent(take);
        image_left_ -= take;
        n += take;
        if (image_left_ > 0 && sent + take == config_.vanish_after) {
            vanished_ = true;
            image_left_ = 0;
            job_over();
            return n;
        }
    }
    if (n > 0 && !streaming())
        job_over();
    return n;
}

std::uint64_t ScanSession::wait_ms(std::uint64_t now_ms) const
{
    if (header_left_ > 0)
        return 0;
    return pacer_.wait_ms(now_ms);
}

} // namespace vk::simscan
