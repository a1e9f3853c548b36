// Chunk decoder throughput: a stream of 4 KB video and 400-byte audio
// messages, serialised once, decoded again and again at two chunk sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ring_buffer.h"
#include "rtmp/chunk_decoder.h"
#include "rtmp/rtmp_encoder.h"

namespace {

// Encodes 300 messages into one byte string, then feeds it through a ring buffer to the decoder in
// a loop, counting what comes out. The decoder hands finished messages to handle_rtmp; sink and
// decoder share one pool, so payloads given back there can serve later messages. The string ends
// on a message boundary, so each pass can follow the last without resetting the decoder.
class Sink : public RTMPDecoder {
public:
    bool handle_rtmp() override {
        bytes += current->payload->length;
        ++messages;
        // Audio (8) and video (9) payloads go back to the pool here, so their length has to be
        // read before this.
        if (current->msg_type == 8 || current->msg_type == 9) pool->put_cache(current->payload);
        return true;
    }
    SharedBufferCache* pool{nullptr};
    size_t bytes{0};
    size_t messages{0};
};

std::string wire(uint32_t chunk_size, int count) {
    Ferrolite::tcp_send_data block;
    std::string video(4096, 'v'), audio(400, 'a');
    for (int i = 0; i < count; ++i) {
        RTMPEncoder enc;
        // Every third message is audio: 300 give 100 of 400 bytes and 200 of 4096, or 859200
        // payload bytes.
        const bool is_video = i % 3 != 0;
        enc.msg_type = is_video ? 9 : 8;
        enc.msg_stream_id = 1;
        enc.timestamp = static_cast<uint32_t>(i * 20);
        enc.chunk_stream_id = is_video ? 7 : 6;
        enc.chunk_size = chunk_size;
        const std::string& body = is_video ? video : audio;
        enc.out_data(static_cast<uint32_t>(body.size()), body.data(), &block);
    }
    return std::string(block.data, static_cast<size_t>(block.length));
}

void BM_ChunkDecoder(benchmark::State& state) {
    const uint32_t chunk_size = static_cast<uint32_t>(state.range(0));
    const std::string bytes = wire(chunk_size, 300);
    SharedBufferCache pool;
    Sink sink;
    sink.pool = &pool;
    sink.set_sharedbuffer(&pool);
    // Must equal the size the encoder cut with, or chunk headers are looked for in the wrong
    // places.
    sink.in_chunk_size = static_cast<int>(chunk_size);
    ring_buffer ring;
    ring.inital(static_cast<int>(bytes.size()));
    for (auto _ : state) {
        // socket-sized reads, as the engine delivers them
        for (size_t off = 0; off < bytes.size(); off += 16384) {
            size_t n = bytes.size() - off < 16384 ? bytes.size() - off : 16384;
            ring.append(bytes.data() + off, static_cast<int>(n));
            if (sink.parse(ring) != 0) {
                state.SkipWithError("decode failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(sink.messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkDecoder)->Arg(128)->Arg(4096);

}  // namespace
