#include "scan_session.h"

#include <algorithm>
#include <cstring>

#include "test_chart.h"

namespace simscan {

void ScanSession::receive(const std::uint8_t *data, std::size_t len, std::uint64_t now_ms)
{
    while (len > 0) {
        const std::size_t take = std::min(len, kCommandSize - pending_len_);
        std::memcpy(pending_ + pending_len_, data, take);
        pending_len_ += take;
        data += take;
        len -= take;
        if (pending_len_ < kCommandSize)
            return;
        pending_len_ = 0;
        start(pending_, now_ms);
    }
}

void ScanSession::start(const std::uint8_t *block, std::uint64_t now_ms)
{
    ScanCommand cmd;
    const CommandKind kind = decode_command(block, kCommandSize, &cmd);
    if (kind == CommandKind::Stop) {
        if (streaming()) {
            header_left_ = 0;
            image_left_ = 0;
            ++jobs_ended_;
            ++jobs_stopped_;
        }
        return;
    }
    if (streaming())
        return;

    ScanReply reply;
    reply.width = cmd.width;
    reply.height = cmd.height;
    if (kind == CommandKind::Scan) {
        job_ = cmd;
        image_total_ = image_left_ = image_bytes(cmd.width, cmd.height);
        pacer_ = RatePacer(cmd.rate ? cmd.rate : default_rate_, now_ms);
    } else {
        reply.status = kind == CommandKind::BadSize ? kReplyBadSize : kReplyBadCommand;
        image_total_ = image_left_ = 0;
    }
    encode_reply(reply, header_);
    header_left_ = kReplySize;
}

std::size_t ScanSession::produce(std::uint8_t *out, std::size_t max, std::uint64_t now_ms)
{
    std::size_t n = 0;
    if (header_left_ > 0) {
        n = std::min(max, header_left_);
        std::memcpy(out, header_ + (kReplySize - header_left_), n);
        header_left_ -= n;
    }
    if (header_left_ == 0 && image_left_ > 0 && n < max) {
        const std::uint64_t room = std::min<std::uint64_t>(max - n, image_left_);
        const auto take = static_cast<std::size_t>(std::min(room, pacer_.allowance(now_ms)));
        if (image_.noise)
            fill_noise(image_.seed, image_total_ - image_left_, out + n, take);
        else
            fill_chart(job_.width, job_.height, image_total_ - image_left_, out + n, take);
        pacer_.sent(take);
        image_left_ -= take;
        n += take;
    }
    if (n > 0 && !streaming())
        ++jobs_ended_;
    return n;
}

std::uint64_t ScanSession::wait_ms(std::uint64_t now_ms) const
{
    if (header_left_ > 0)
        return 0;
    return pacer_.wait_ms(now_ms);
}

} // namespace simscan
