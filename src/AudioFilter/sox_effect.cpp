// The SoX chain of a track: its rings, its worker thread and the two effects of
// our own that connect SoX to the rings.
#include "AudioFilter/sox_effect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "AudioFilter/sox_library.h"
#include "common/common.h"
#include "common/sync.h"
#include "platform/platform.h"

namespace {

// Runs a SoX effects chain on a worker thread that sits between two sample rings. After init and
// startProcess the caller feeds audio with fillBuffer and collects it with getBuffer, while the
// worker's chain pulls through doInputDrain and pushes through doOutputFlow. The worker sleeps on
// a condition when the input is empty or the output is full, and the caller's side wakes it. Chain
// settings are guarded by input_lock_ and read when the chain is built. Where locks nest,
// input_lock_ comes first, then output_wait_lock_, and the ring locks last; another order can
// deadlock.
std::atomic<bool> g_fail_open_for_test{false};

// A condition wait gives up only one level of a recursive lock, so the waiting thread must hold it
// exactly once.
void InitRecursive(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
}

// The private data is a single pointer, which work() stores before the effect joins the chain.
SoxEffect *Owner(sox_effect_t *effp) { return *static_cast<SoxEffect **>(effp->priv); }

// The source of the chain has a drain and no flow. SOX_EFF_MCHAN makes one instance handle all
// channels interleaved, so the ring is not read once per channel.
const sox_effect_handler_t kInputHandler = {
    "input", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, nullptr, SoxEffect::inputDrain, nullptr, nullptr,
    sizeof(SoxEffect *)};
const sox_effect_handler_t kOutputHandler = {
    "output", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, SoxEffect::outputFlow, nullptr, nullptr, nullptr,
    sizeof(SoxEffect *)};

}  // namespace

void SoxEffectFailOpenForTest(bool fail) { g_fail_open_for_test.store(fail); }

SoxEffect::~SoxEffect() {
    // The worker has to be joined and its SoX handles closed before the library is given back.
    release();
    if (holds_library_) SoxLibraryRelease();
}

bool SoxEffect::acquireLibrary() {
    if (!holds_library_) holds_library_ = SoxLibraryAcquire();
    return holds_library_;
}

bool SoxEffect::init(double rate, int channels, int chunk) {
    if (initialised_) return true;
    if (channels < 1 || chunk < channels) return false;
    // Whole frames only, so that no access splits a frame and turns the channels.
    chunk -= chunk % channels;
    if (!input_ring_.Allocate(static_cast<uint32_t>(chunk))) return false;
    // Ten chunks are tried first, then nine and so on down to one, so short memory costs buffering
    // before it costs the effect.
    int chunks = 10;
    while (chunks > 0 && !output_ring_.Allocate(static_cast<uint32_t>(chunk) * chunks)) --chunks;
    if (chunks == 0) {
        input_ring_.Free();
        return false;
    }
    // The locks are made only once both rings exist, so an init that fails leaves nothing for
    // release() to destroy.
    InitRecursive(&input_lock_);
    InitRecursive(&output_wait_lock_);
    InitRecursive(&input_ring_lock_);
    InitRecursive(&output_ring_lock_);
    pthread_cond_init(&input_signal_, nullptr);
    pthread_cond_init(&output_signal_, nullptr);
    rate_ = rate;
    channels_ = channels;
    chunk_ = chunk;
    type_ = index_ = 0;
    input_waiting_ = output_waiting_ = false;
    initialised_ = true;
    return true;
}

// Needs a successful init, which makes the lock. The choice is read when work() builds the chain;
// a chain already flowing is not changed by it.
void SoxEffect::setType(int type, int index) {
    kw::ScopedLock lock(input_lock_);
    type_ = type;
    index_ = index;
}

int SoxEffect::startProcess() {
    if (!initialised_) return KW_ERR(SLIDE_ERR_BAD_ARGUMENT);
    if (running_.load()) return 1;
    {
        kw::ScopedLock lock(input_lock_);
        kw::ScopedLock ring(input_ring_lock_);
        input_ring_.Clear();
    }
    {
        kw::ScopedLock lock(output_ring_lock_);
        output_ring_.Clear();
    }
    // Both flags are set before the thread starts. Set afterwards, they could overwrite the false
    // of a worker that failed at once, and fillBuffer would wait for a reader that is gone.
    running_.store(true);
    worker_alive_.store(true);
    const int rc = pthread_create(&worker_, nullptr, &SoxEffect::processThread, this);
    if (rc != 0) {
        running_.store(false);
        worker_alive_.store(false);
        SoxMessage(kSoxWarn, "startProcess: pthread_create failed, rc=%d", rc);
        return KW_ERR(SLIDE_ERR_NO_MEMORY);
    }
    joinable_ = true;
    return 1;
}

// Stores the whole block or nothing, and blocks until there is room. False means that stop() asked
// for the end, the worker has ended or the arguments do not fit.
bool SoxEffect::fillBuffer(const int32_t *samples, int n, const std::function<bool()> &stop) {
    if (!initialised_ || !samples || n < 0) return false;
    if (n == 0) return true;
    // A block larger than the ring would never find room, and the loop below would not end.
    if (static_cast<uint32_t>(n) > input_ring_.capacity) {
        SoxMessage(kSoxWarn, "fillBuffer block of %d samples exceeds the ring of %u", n, input_ring_.capacity);
        return false;
    }
    while (!(stop && stop())) {
        // A worker that ended takes nothing any more: the caller passes the audio by.
        if (!worker_alive_.load()) return false;
        if (running_.load()) {
            kw::ScopedLock ring(input_ring_lock_);
            if (input_ring_.Room() >= static_cast<uint32_t>(n)) {
                const uint32_t stored = input_ring_.write(samples, static_cast<uint32_t>(n));
                if (stored < static_cast<uint32_t>(n)) SoxMessage(kSoxWarn, "fillBuffer data clipped: %d", n - static_cast<int>(stored));
                // The ring lock is let go before input_lock_ is taken, because doInputDrain takes
                // the two in the opposite order.
                ring.unlock();
                kw::ScopedLock lock(input_lock_);
                // doInputDrain checks the ring and sets this flag under input_lock_. If it saw the
                // ring empty before the write above, it is already waiting by now and the signal
                // reaches it.
                if (input_waiting_) {
                    input_waiting_ = false;
                    pthread_cond_signal(&input_signal_);
                }
                return true;
            }
        }
        // The ring lock is released by here, so the worker can drain the ring during the sleep.
        kw::platform::SleepMs(1);
    }
    return false;
}

// Does not wait for audio: it returns the number of samples read, which may be less than n or 0.
int SoxEffect::getBuffer(int32_t *dst, int n) {
    if (n < 1 || !initialised_ || !dst) return 0;
    uint32_t got;
    {
        kw::ScopedLock ring(output_ring_lock_);
        got = output_ring_.read(dst, static_cast<uint32_t>(n));
    }
    {
        kw::ScopedLock lock(input_lock_);
        kw::ScopedLock ring(input_ring_lock_);
        if (input_waiting_ && input_ring_.count > 0) {
            input_waiting_ = false;
            pthread_cond_signal(&input_signal_);
        }
    }
    {
        kw::ScopedLock lock(output_wait_lock_);
        kw::ScopedLock ring(output_ring_lock_);
        // Any free space wakes the worker; doOutputFlow itself checks whether its block fits and
        // waits again if not.
        if (output_waiting_ && output_ring_.count < output_ring_.capacity) {
            output_waiting_ = false;
            pthread_cond_signal(&output_signal_);
        }
    }
    return static_cast<int>(got);
}

// Both callers hold input_lock_, under which doInputDrain reads and doOutputFlow writes, so
// neither is in the middle of a block when the rings are emptied.
void SoxEffect::clearRings() {
    kw::ScopedLock in(input_ring_lock_);
    input_ring_.Clear();
    kw::ScopedLock out(output_ring_lock_);
    output_ring_.Clear();
}

void SoxEffect::wakeOutput() {
    kw::ScopedLock lock(output_wait_lock_);
    if (output_waiting_) {
        output_waiting_ = false;
        pthread_cond_signal(&output_signal_);
    }
}

void SoxEffect::clearBuffer() {
    if (!initialised_) return;
    {
        kw::ScopedLock lock(input_lock_);
        clearRings();
    }
    wakeOutput();
}

void SoxEffect::stopProcess() {
    // Tests joinable_ and not running_, because a worker that ended by itself still has to be
    // joined.
    if (!joinable_) return;
    {
        kw::ScopedLock lock(output_wait_lock_);
        running_.store(false);
        pthread_cond_signal(&output_signal_);
    }
    {
        // running_ is already false here. doInputDrain tests it under this lock before it waits,
        // so it either sees the stop or is waiting and receives the signal.
        kw::ScopedLock lock(input_lock_);
        restart_ = false;
        rebuild_pending_ = false;
        pthread_cond_signal(&input_signal_);
    }
    pthread_join(worker_, nullptr);
    joinable_ = false;
}

void SoxEffect::release() {
    if (!initialised_) return;
    // The join comes first: the worker uses the rings, locks and handles until it ends.
    stopProcess();
    input_ring_.Free();
    output_ring_.Free();
    closeHandles();
    custom_.clear();
    named_.clear();
    initialised_ = false;
    pthread_mutex_destroy(&input_lock_);
    pthread_mutex_destroy(&output_wait_lock_);
    pthread_mutex_destroy(&input_ring_lock_);
    pthread_mutex_destroy(&output_ring_lock_);
    pthread_cond_destroy(&input_signal_);
    pthread_cond_destroy(&output_signal_);
}

bool SoxEffect::setReverbEffect(const int params[6]) {
    if (!initialised_ || !params) return false;
    std::vector<std::string> list;
    for (int i = 0; i < 6; ++i) list.push_back(std::to_string(params[i]));
    SoxMessage(kSoxDebug, "setReverbEffect: %s, %s, %s, %s, %s, %s", list[0].c_str(), list[1].c_str(),
               list[2].c_str(), list[3].c_str(), list[4].c_str(), list[5].c_str());
    wakeOutput();
    kw::ScopedLock lock(input_lock_);
    type_ = kSoxCustomReverb;
    custom_ = std::move(list);
    // restart_ makes doInputDrain end the current flow. The other two flags are read by work()
    // while it builds a chain: one empties the rings, the other asks for the second build of a
    // reverb.
    restart_ = true;
    rebuild_pending_ = true;
    reverb_changed_ = true;
    if (running_.load()) {
        input_waiting_ = false;
        pthread_cond_signal(&input_signal_);
    }
    return true;
}

bool SoxEffect::setCustomEffect(const char *name, const char *args) {
    if (!initialised_ || !name || !*name || !args || !*args) return false;
    if (strlen(name) > 1023) return false;  // the name field holds 1023 bytes: refused, never cut
    std::vector<std::string> list;
    // Empty parts are kept, so positions stay aligned: "0.8||5" gives "0.8", "" and "5", and a
    // trailing bar adds an empty last entry.
    for (const char *p = args;;) {
        const char *bar = strchr(p, '|');
        if (!bar) {
            list.emplace_back(p);
            break;
        }
        list.emplace_back(p, bar);
        p = bar + 1;
    }
    kw::ScopedLock lock(input_lock_);
    // A type chosen earlier stays in force; only an unset one becomes the named effect. No restart
    // is requested here.
    if (type_ <= 0) type_ = kSoxNamed;
    effect_name_ = name;
    named_ = std::move(list);
    return true;
}

uint32_t SoxEffect::outputCount() {
    kw::ScopedLock ring(output_ring_lock_);
    return output_ring_.count;
}

uint32_t SoxEffect::inputCount() {
    kw::ScopedLock ring(input_ring_lock_);
    return input_ring_.count;
}

uint32_t SoxEffect::inputCapacity() { return input_ring_.capacity; }

std::vector<std::string> SoxEffect::builtChain() {
    kw::ScopedLock lock(input_lock_);
    return built_;
}

bool SoxEffect::inputWaiting() {
    kw::ScopedLock lock(input_lock_);
    return input_waiting_;
}

bool SoxEffect::outputWaiting() {
    kw::ScopedLock lock(output_wait_lock_);
    return output_waiting_;
}

void SoxEffect::writeOutputForTest(const int32_t *samples, uint32_t n) {
    kw::ScopedLock ring(output_ring_lock_);
    output_ring_.write(samples, n);
}

// ------------------------------------------------------------------ the worker

void *SoxEffect::processThread(void *self) {
    static_cast<SoxEffect *>(self)->work();
    return nullptr;
}

bool SoxEffect::openHandles() {
    sox_signalinfo_t signal = {};
    signal.rate = rate_;
    signal.channels = static_cast<unsigned>(channels_);
    signal.precision = 4;
    signal.length = 0;
    signal.mult = nullptr;
    sox_encodinginfo_t encoding = {};
    encoding.encoding = SOX_ENCODING_SIGN2;
    encoding.bits_per_sample = 4;
    kw::ScopedLock lock(g_mutex_sox);
    if (g_fail_open_for_test.load()) return false;
    // The "null" format reads and writes no file; the two handles only supply the signal and
    // encoding the chain is built from.
    sox_in_ = sox_open_read("dummy", &signal, &encoding, "null");
    sox_out_ = sox_in_ ? sox_open_write("dummy", &signal, &encoding, "null", nullptr, nullptr) : nullptr;
    sox_effects_chain_t *chain =
        sox_out_ ? sox_create_effects_chain(&sox_in_->encoding, &sox_in_->encoding) : nullptr;
    // Whatever was opened stays in the members, and the caller must run closeHandles after a
    // failure too.
    if (!chain) return false;
    chain_ = chain;  // this thread's until it ends; release() reads it after the join
    return true;
}

void SoxEffect::closeHandles() {
    kw::ScopedLock lock(g_mutex_sox);
    // The chain refers to the encoding inside sox_in_, so it is deleted before that handle is
    // closed. The cleared pointers make a second call harmless.
    if (chain_) sox_delete_effects_chain(chain_);
    chain_ = nullptr;
    if (sox_in_) sox_close(sox_in_);
    if (sox_out_) sox_close(sox_out_);
    sox_in_ = sox_out_ = nullptr;
}

void SoxEffect::work() {
    {
        kw::ScopedLock lock(input_lock_);
        input_waiting_ = false;
        rebuild_pending_ = false;
        reverb_changed_ = true;
    }
    {
        kw::ScopedLock lock(output_wait_lock_);
        output_waiting_ = false;
    }
    if (!openHandles()) {
        closeHandles();
        // From here on fillBuffer returns false instead of waiting for room that will not come.
        worker_alive_.store(false);
        return;
    }
    int builds = 0;
    do {
        if (builds < 2) {
            kw::ScopedLock in(input_lock_);
            kw::ScopedLock lock(g_mutex_sox);
            sox_effect_t *input = sox_create_effect(&kInputHandler);
            sox_effect_t *output = sox_create_effect(&kOutputHandler);
            int rc = SOX_EOF;
            if (input && output) {
                *static_cast<SoxEffect **>(input->priv) = this;
                *static_cast<SoxEffect **>(output->priv) = this;
                rc = addEffects(chain_, &sox_in_->signal, &sox_in_->signal, input, output, type_, index_);
            }
            // The chain keeps its own copies of the two records (and their private data).
            free(input);
            free(output);
            // A chain that cannot be built ends the worker; the code after the loop closes the
            // handles and clears worker_alive_.
            if (rc != SOX_SUCCESS) break;
            if (rebuild_pending_) {
                rebuild_pending_ = false;
                clearRings();
                wakeOutput();
            }
            // The reverb chains end their first flow at once and are built again.
            if ((type_ == kSoxReverbPreset || type_ == kSoxCustomReverb) && reverb_changed_) {
                // For a reverb with no setter call in between, round one sets restart_ and its
                // flow ends at the first drain. Round two builds again, finds reverb_changed_
                // false and flows on. builds is then 2, so later rounds reuse the chain.
                reverb_changed_ = false;
                restart_ = true;
            }
            ++builds;
        }
        // Runs with no lock held, since the callbacks take input_lock_ themselves and the setters
        // must get in while audio flows. Chains of other objects can flow at the same time.
        sox_flow_effects(chain_, nullptr, nullptr);
    } while (running_.load());
    closeHandles();
    worker_alive_.store(false);
}

int SoxEffect::inputDrain(sox_effect_t *effp, sox_sample_t *obuf, size_t *osamp) {
    return Owner(effp)->doInputDrain(obuf, osamp);
}

int SoxEffect::outputFlow(sox_effect_t *effp, const sox_sample_t *ibuf, sox_sample_t *obuf, size_t *isamp,
                          size_t *osamp) {
    (void)obuf;
    *osamp = 0;  // the last effect: nothing goes further
    return Owner(effp)->doOutputFlow(ibuf, isamp);
}

int SoxEffect::doInputDrain(sox_sample_t *obuf, size_t *osamp) {
    kw::ScopedLock lock(input_lock_);
    const size_t want = *osamp - *osamp % static_cast<size_t>(channels_);  // whole frames
    *osamp = 0;
    // *osamp is 0 at this point, and SoX takes a drain that gives no samples as the end of the
    // input, so this ends the flow despite the success code.
    if (restart_) {
        restart_ = false;
        return SOX_SUCCESS;
    }
    // Wait for input. A wake-up that finds the ring empty (its samples were taken
    // by the drain before) waits again: ending the flow there would make SoX drain
    // every effect in the middle of the stream (an echo's tail inserted, the
    // effects' state lost). Only a restart or the stop ends a flow.
    for (;;) {
        {
            kw::ScopedLock ring(input_ring_lock_);
            if (input_ring_.count > 0) break;
        }
        if (!running_.load()) return SOX_EOF;
        // The flag is set under input_lock_, which the wait releases in one step, so no signal can
        // fall between the two.
        input_waiting_ = true;
        pthread_cond_wait(&input_signal_, &input_lock_);
        if (restart_) {
            restart_ = false;
            return SOX_EOF;
        }
    }
    {
        kw::ScopedLock ring(input_ring_lock_);
        // With two channels and 5 samples queued, n goes from 5 to 4 and the odd sample stays for
        // the next drain.
        uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(want), input_ring_.count);
        n -= n % static_cast<uint32_t>(channels_);
        *osamp = input_ring_.read(obuf, n);
    }
    // On a stop the samples just read still go out together with the end mark.
    return running_.load() ? SOX_SUCCESS : SOX_EOF;
}

// Holds the worker back while the output ring is too full for the block, which in turn lets the
// input ring fill and makes fillBuffer wait.
int SoxEffect::doOutputFlow(const sox_sample_t *ibuf, size_t *isamp) {
    const size_t n = *isamp;
    if (n == 0) return running_.load() ? SOX_SUCCESS : SOX_EOF;
    while (running_.load()) {
        kw::ScopedLock lock(output_wait_lock_);
        uint32_t room, cap;
        {
            kw::ScopedLock ring(output_ring_lock_);
            room = output_ring_.Room();
            cap = output_ring_.capacity;
        }
        if (cap <= n || room >= n) break;  // a ring too small for the block is never waited for
        output_waiting_ = true;
        // The ring lock is not held during the wait, otherwise getBuffer could not take the
        // samples that make room.
        pthread_cond_wait(&output_signal_, &output_wait_lock_);
        {
            kw::ScopedLock ring(output_ring_lock_);
            room = output_ring_.Room();
        }
        if (room >= n) {
            output_waiting_ = false;
            break;
        }
    }
    if (!running_.load()) return SOX_EOF;
    {
        // The wait lock has been released by now, as it may not be held while input_lock_ is
        // taken. The room is therefore measured again below.
        kw::ScopedLock in(input_lock_);
        kw::ScopedLock ring(output_ring_lock_);
        // What does not fit is dropped, in whole frames.
        uint32_t fit = std::min<uint32_t>(static_cast<uint32_t>(n), output_ring_.Room());
        // With two channels, 4095 free places and a block of 5000, 4094 samples are written.
        fit -= fit % static_cast<uint32_t>(channels_);
        output_ring_.write(ibuf, fit);
    }
    // *isamp is left at the full block, so SoX counts all of it as taken and does not offer
    // dropped samples again.
    return running_.load() ? SOX_SUCCESS : SOX_EOF;
}
