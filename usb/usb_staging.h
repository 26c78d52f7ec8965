// The read staging buffer behind g_UsbBuffer (internal to the library).
//
// Staged bytes always lie at the front. The allocation is nBufferSize bytes
// plus room for one whole packet, and a bulk read is only made once that
// room is there, so a read never writes past the buffer's end.
#pragma once

#include <cstddef>

namespace vk::usb {

// Makes the buffer exist with a capacity of at least request bytes (the
// capacity becomes the request when it is larger), keeping the staged
// bytes. False, with everything as it was, when the request exceeds the
// largest signed 32-bit value or no memory could be had.
bool staging_reserve(unsigned int request);

// Makes room for packet bytes behind the staged bytes (growing the
// allocation when the packet size grew since). False when no memory.
bool staging_room_for(int packet);

// Where the next bulk read writes: just behind the staged bytes.
unsigned char *staging_tail();

// Counts n bytes that a bulk read wrote at staging_tail() as staged (none
// when n is not positive).
void staging_add(int n);

// Copies the first n staged bytes to out and moves the rest to the front.
void staging_take(unsigned char *out, std::size_t n);

// Frees the buffer and forgets the staged bytes; nBufferSize stays.
void staging_release();

// Bytes allocated now (nBufferSize plus the packet room); 0 without buffer.
std::size_t staging_allocated();

} // namespace vk::usb
