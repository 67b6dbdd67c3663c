/*
 * Runs the benchmark. Run parses the input list with ParseJson, builds the window, pipeline and
 * file reader with Init, then Start opens the first input, and the window system's loop runs until
 * a quit event arrives. Each input moves through Running, FileOver and BetweenInputs: the reader's
 * end-of-file event arms an end condition on that input's own BenchStatsInterpreter, whose
 * callback posts a bench-over event; the figures then go into the input's record, and a short
 * timer posts the event that starts the next input. Decoder errors, a time-out or a key can end or
 * restart an input, and once no input is left a quit event saves the result and stops the loop.
 */
#include "bench/kestro_bench.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/chrono.h>

#include "bench/bench_file_observer.h"
#include "bench/bench_result.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace {

// Looks a kind up by its index. A value outside the table comes back as its decimal text, so -1,
// or 9 for the nine-name decoder table, gives "-1" or "9".
template <std::size_t N>
std::string KindName(const std::array<const char*, N>& names, std::int32_t value) {
    if (value >= 0 && static_cast<std::size_t>(value) < N) {
        return names[static_cast<std::size_t>(value)];
    }
    return std::to_string(value);
}

KestroEvent QuitEvent() { return MakeKestroEvent(KestroQuitEvent{static_cast<QOZ::QuitReason>(0), 0}); }

}  // namespace

// Unlike the kind names, a codec outside 0..4 gives an empty string, so 7 gives "" rather than
// "7".
std::string BenchCodecName(std::int32_t codec) {
    static constexpr std::array<const char*, 5> kNames{"Undefined", "Default", "H264", "H265", "AV1"};
    if (codec >= 0 && codec < static_cast<std::int32_t>(kNames.size())) {
        return kNames[static_cast<std::size_t>(codec)];
    }
    return {};
}

std::string BenchDecoderKindName(std::int32_t kind) {
    static constexpr std::array<const char*, 9> kNames{"Undefined",    "Default", "MediaCodec",
                                                       "MediaCodecUntunneled", "Mpp",     "Vaapi",
                                                       "AvFoundation", "Dxva2",   "FFmpeg"};
    return KindName(kNames, kind);
}

std::string BenchRendererKindName(std::int32_t kind) {
    static constexpr std::array<const char*, 8> kNames{"Undefined", "Default", "AvFoundation", "OpenGL",
                                                       "VaX11",     "Drm",     "D3D11",        "MediaCodec"};
    return KindName(kNames, kind);
}

std::string BenchPainterKindName(std::int32_t kind) {
    static constexpr std::array<const char*, 16> kNames{
        "Undefined",    "Default",    "DirectX",  "DXVA2",  "Metal", "MetalSoft", "MetalFFmpeg", "AvFoundation",
        "MediaCodec",   "OpenGL",     "OpenGLES", "GLX",    "VaX11", "VaEGL",     "Drm",         "AvDrmEGL"};
    return KindName(kNames, kind);
}

KestroBench::KestroBench(std::shared_ptr<BenchHost> host) : m_Host(std::move(host)) {}

KestroBench::~KestroBench() {
    try {
        Stop();
        if (m_Windows) {
            KillTimeout();
            if (m_HandlerRegistered) {
                m_Windows->Loop().UnregisterEventHandler();
            }
        }
    } catch (const std::exception& error) {
        KLOG_ERROR("kestro bench dtor: {}", error.what());
    }
}

// Every failure is turned into the process exit code here, and each step runs only when the one
// before it returned 0 or more.
int KestroBench::Run(int argc, char** argv) {
    if (argc < 2) {
        KLOG_ERROR("Too few arguments, please specify a file");
        KLOG_INFO("Usage: {} --bench [file]", argc > 0 && argv[0] != nullptr ? argv[0] : "");
        return kExitBadArguments;
    }
    nlohmann::json document;
    try {
        std::ifstream in(argv[1]);
        // Parsing with allow_exceptions true and ignore_comments false means that malformed text,
        // or an empty stream from a file that did not open, throws and lands in the catch, and
        // that comments in the file are rejected.
        document = nlohmann::json::parse(in, nullptr, true, false);
    } catch (const std::exception& error) {
        KLOG_ERROR("Failed to parse json {} : {}", argv[1], error.what());
        return kExitBadArguments;
    }
    std::int32_t result = ParseJson(document);
    if (result < 0) {
        KLOG_ERROR("Failed to parse json file, either malformed or files not found");
        if (result == BENCH_INVALID_ARGUMENTS) {
            return kExitBadArguments;
        }
        KLOG_ERROR("Unexpected return Value from ParseJson() : {}", result);
        return kExitUnexpected;
    }
    // argv[0] may be null, in which case the platform gets an empty program path.
    result = Init(argv[0] != nullptr ? argv[0] : "");
    if (result < 0) {
        KLOG_ERROR("Failed to init KestroBench");
        // Only Init codes from BENCH_WINDOW_ERROR to BENCH_VIDEO_PAINTER_ERROR map to exit codes,
        // through a fixed offset; any other negative code gives kExitUnexpected.
        if (result >= BENCH_WINDOW_ERROR && result <= BENCH_VIDEO_PAINTER_ERROR) {
            return result + 1916;
        }
        KLOG_ERROR("Unexpected return Value from Init() : {}", result);
        return kExitUnexpected;
    }
    result = Start();
    if (result < 0) {
        KLOG_ERROR("Failed to start KestroBench");
        switch (result) {
            case BENCH_VIDEO_FILE_READER_ERROR:
                return kExitFileReader;
            case BENCH_OVERLAY_ERROR:
                return kExitOverlay;
            // Start returns BENCH_END_OF_BENCH when not one input could be opened, and that is
            // reported as bad arguments.
            case BENCH_END_OF_BENCH:
                return kExitBadArguments;
            default:
                KLOG_ERROR("Unexpected return Value from Start() : {}", result);
                return kExitUnexpected;
        }
    }
    // Blocks until the quit handler calls StopMainLoop; Stop then releases rendering and the
    // reader.
    m_Windows->RunMainLoop();
    Stop();
    return kExitOk;
}

// Fails only when the document has no "inputs" array or when no entry in it is usable; bad entries
// are skipped with a log line.
std::int32_t KestroBench::ParseJson(const nlohmann::json& document) {
    if (!document.is_object() || !document.contains("inputs") || !document["inputs"].is_array()) {
        KLOG_ERROR("Invalid json format");
        return BENCH_INVALID_ARGUMENTS;
    }
    m_Inputs.clear();
    for (const auto& entry : document["inputs"]) {
        // An entry without a string "file", or one naming a path that does not exist, is dropped
        // rather than failing the list. The error_code overload turns filesystem errors into
        // "missing" instead of throwing.
        if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string()) {
            KLOG_ERROR("Bad entry, input ignored");
            continue;
        }
        BenchInput input;
        input.file = entry["file"].get<std::string>();
        std::error_code error;
        if (!std::filesystem::exists(input.file, error)) {
            KLOG_ERROR("File does not exist: {}", input.file);
            continue;
        }
        // The optional keys keep their defaults (false and 0) when absent or of another type.
        // "bitrate" must be a non-negative integer, so -5 or 2.5 are ignored.
        if (entry.contains("useCef") && entry["useCef"].is_boolean()) {
            input.useCef = entry["useCef"].get<bool>();
        }
        if (entry.contains("bitrate") && entry["bitrate"].is_number_unsigned()) {
            input.bitrate = entry["bitrate"].get<std::uint64_t>();
        }
        m_Inputs.push_back(std::move(input));
    }
    if (m_Inputs.empty()) {
        KLOG_ERROR("Inputs array is empty");
        return BENCH_INVALID_ARGUMENTS;
    }
    // Inputs without the overlay play first; each group keeps the file's
    // order, so the records (which carry no file name) follow the list.
    const auto firstCef = std::stable_partition(m_Inputs.begin(), m_Inputs.end(),
                                                [](const BenchInput& input) { return !input.useCef; });
    // For example, [A cef, B, C cef, D] becomes [B, D, A, C] and m_NonCefCount is 2, the index at
    // which StartNextBench starts the overlay.
    m_NonCefCount = static_cast<std::int32_t>(firstCef - m_Inputs.begin());
    return 0;
}

// Builds everything in dependency order: platform, window system, pipeline kinds, window,
// renderer, painter, decoder, then file reader. The first failure returns its code and leaves the
// later members empty.
std::int32_t KestroBench::Init(const std::string& programPath) {
    m_State = BenchState::Initializing;
    m_Host->InitPlatform(programPath);
    m_Windows = m_Host->CreateWindowSystem();
    if (!m_Windows) {
        KLOG_ERROR("Fail to create window");
        return BENCH_WINDOW_ERROR;
    }
    const auto kinds = m_Host->SelectVideoPipeline();
    // This happens before the kinds are checked; m_HandlerRegistered tells the destructor to
    // unregister the handler whatever Init returns afterwards.
    m_Windows->Loop().RegisterEventHandler([this](const KestroEvent& event) { HandleEvent(event); });
    m_HandlerRegistered = true;
    if (!kinds) {
        KLOG_ERROR("Failed to select video pipeline");
        return BENCH_INVALID_ARGUMENTS;
    }
    KLOG_INFO("Bench will use pipeline: decoder = {}, renderer = {}, painter = {}", BenchDecoderKindName(kinds->decoder),
              BenchRendererKindName(kinds->renderer), BenchPainterKindName(kinds->painter));

    m_WindowId = m_Windows->CreateWindow(kinds->painter, true, 0.8f);
    const std::uint64_t width = m_Windows->GetWindowWidth(m_WindowId);
    const std::uint64_t height = m_Windows->GetWindowHeight(m_WindowId);
    KLOG_INFO("KestroBench created window with id {}", m_WindowId);
    if (m_WindowId == -1) {
        KLOG_ERROR("Fail to create window");
        return BENCH_WINDOW_ERROR;
    }
    m_Windows->ShowWindow(m_WindowId);

    // The renderer, painter and decoder must be set up in this order on the same pipeline, and
    // each step's failure has its own code.
    m_Pipeline = m_Host->CreateVideoPipeline(*m_Windows);
    if (!m_Pipeline || m_Pipeline->InitRenderer(*kinds, m_WindowId, width, height) < 0) {
        KLOG_ERROR("Fail to init video rendering engine");
        return BENCH_VIDEO_RENDERER_ERROR;
    }
    if (!m_Pipeline->InitPainter(*kinds)) {
        KLOG_ERROR("Fail to init video painter");
        return BENCH_VIDEO_PAINTER_ERROR;
    }
    // The frame queue is shared by the decoder and the file reader created below; ClearFrameQueue
    // empties it between inputs.
    m_Queue = std::make_shared<VideoFrameQueue>();
    if (m_Pipeline->InitDecoder(*kinds, m_Queue, m_WindowId) < 0) {
        KLOG_ERROR("Fail to init video decoding engine");
        return BENCH_VIDEO_DECODER_ERROR;
    }
    // This is an aliasing pointer: it points at the window system's loop but shares ownership of
    // m_Windows, so the observer keeps the whole window system alive.
    auto observer = std::make_shared<BenchFileObserver>(
        std::shared_ptr<EventLoopAbstract>(m_Windows, &m_Windows->Loop()));
    m_FileReader = m_Pipeline->CreateFileReader(m_Queue, observer, m_WindowId);
    // The CPU and GPU descriptions go into m_Result once, before any input, and are left out when
    // they come back null.
    RegisterCpuInfos();
    RegisterGpuInfos();
    return 0;
}

// Rendering starts once for the whole run, while decoding starts separately for each input in
// StartNextBench.
std::int32_t KestroBench::Start() {
    m_State = BenchState::Started;
    m_Pipeline->StartRendering();
    m_RenderingStarted = true;
    return StartNextBench();
}

// Clearing the id after the kill makes a second call, or the one in the destructor, do nothing.
void KestroBench::KillTimeout() {
    if (m_TimerId != -1) {
        m_Windows->Loop().KillTimer(m_TimerId);
        m_TimerId = -1;
    }
}

// Advances m_CurrentIndex until an input starts. An input whose reader fails to init or start is
// skipped and leaves no record in "outputs". Once the index passes the last input it returns
// BENCH_END_OF_BENCH, which the callers treat as the end of the run.
std::int32_t KestroBench::StartNextBench() {
    KillTimeout();
    while (true) {
        m_CurrentIndex += 1;
        if (m_CurrentIndex >= static_cast<std::int32_t>(m_Inputs.size())) {
            KLOG_INFO("End of inputs");
            return BENCH_END_OF_BENCH;
        }
        // The overlay starts just before the first overlay input. When a restart comes back to
        // that index, StartOverlay returns 0 because the overlay already exists. When no input
        // uses the overlay, m_NonCefCount equals the size and this never runs.
        if (m_CurrentIndex == m_NonCefCount && StartOverlay() < 0) {
            KLOG_ERROR("Fail to start overlay");
            return BENCH_OVERLAY_ERROR;
        }
        const BenchInput& input = m_Inputs[static_cast<std::size_t>(m_CurrentIndex)];
        // A fresh record, so that nothing of an input that failed to start
        // ends up in the next one's.
        m_CurrentOutput = nlohmann::json::object();
        m_CurrentOutput["useCef"] = input.useCef;
        m_CurrentOutput["bitrate"] = input.bitrate;
        // A new interpreter per input, so counts and end conditions start from zero for every
        // file.
        m_Stats = std::make_shared<BenchStatsInterpreter>(BenchStatsInterpreter::kDefaultWarmupFrames);
        if (!m_FileReader || m_FileReader->Init(input.file, m_Stats) != VideoFileReaderEngine::kOk) {
            KLOG_ERROR("Fail to init video file reader engine for : {} (file {}/{})", input.file, m_CurrentIndex + 1,
                       m_Inputs.size());
            continue;
        }
        // A codec of 0 counts as no stream info, and the record then has no codec, width or
        // height.
        if (const VideoFileInfo* info = m_FileReader->GetVideoInfo(); info != nullptr && info->codec != 0) {
            m_CurrentOutput["codec"] = BenchCodecName(info->codec);
            m_CurrentOutput["width"] = info->width;
            m_CurrentOutput["height"] = info->height;
        } else {
            KLOG_WARN("Fail to get stream info : {}", input.file);
        }
        if (m_FileReader->Start() != VideoFileReaderEngine::kOk) {
            KLOG_ERROR("Fail to start video file reader engine for : {}", input.file);
            // The reader initialised successfully, so it is destroyed before the next input is
            // tried.
            m_FileReader->Destroy();
            continue;
        }
        m_Pipeline->StartDecoding();
        // A one-shot time-out per input. Its id is kept so that KillTimeout can cancel it when the
        // input ends or restarts.
        m_TimerId = m_Windows->Loop().SetTimer(
            [this] {
                OnTimeout();
                return TimerRet::Stop;
            },
            kInputTimeoutMs, false);
        m_State = BenchState::Running;
        return 0;
    }
}

// This timer's id is not kept, so it cannot be cancelled; the event it posts is ignored unless the
// state is still BetweenInputs. The lambda holds the loop by reference, and the loop lives as long
// as m_Windows.
void KestroBench::StartNextBenchAsync() {
    EventLoopAbstract& loop = m_Windows->Loop();
    loop.SetTimer(
        [&loop] {
            loop.PostEvent(MakeKestroEvent(KestroBenchStartNextBenchEvent{}));
            return TimerRet::Stop;
        },
        kNextInputDelayMs, false);
}

void KestroBench::ClearFrameQueue() {
    if (m_Queue) {
        m_Queue->clear();
    }
}

// Closes the current input. Its record is appended to "outputs", which nlohmann turns from null
// into an array on the first push_back. Decoding stops before the reader is destroyed and the
// queue cleared, and the next input follows after kNextInputDelayMs.
void KestroBench::EndCurrentBench() {
    // Disarmed here, so that it cannot end the next input too.
    KillTimeout();
    m_Result["outputs"].push_back(std::move(m_CurrentOutput));
    // The record stays null until StartNextBench gives the next input a fresh object.
    m_CurrentOutput = nullptr;
    m_Pipeline->StopDecoding();
    m_FileReader->Destroy();
    ClearFrameQueue();
    m_State = BenchState::BetweenInputs;
    StartNextBenchAsync();
}

// Does anything only while an input plays or drains. The unfinished record of the current run is
// dropped, not appended to "outputs".
void KestroBench::RestartCurrentBench() {
    if (!InputActive()) {
        return;
    }
    KillTimeout();
    m_Pipeline->StopDecoding();
    m_FileReader->Destroy();
    ClearFrameQueue();
    m_State = BenchState::BetweenInputs;
    // Steps back one so that StartNextBench's increment lands on the same input: index 2 becomes 1
    // and is opened again as 2. If that input now fails, the later ones are tried.
    m_CurrentIndex -= 1;
    // Any failure, the end of the inputs included, hides the window and posts a quit event, whose
    // handler saves the result.
    if (StartNextBench() < 0) {
        m_Windows->HideWindow(m_WindowId);
        m_Windows->Loop().PostEvent(QuitEvent());
    }
}

// Creates the overlay only once, and later calls warn and return 0. Once started, the overlay gets
// the window's current size, since it heard of no earlier resize.
std::int32_t KestroBench::StartOverlay() {
    if (m_Overlay) {
        KLOG_WARN("Overlay already started");
        return 0;
    }
    const auto writeLocation = m_Host->GetWriteLocation();
    if (!writeLocation) {
        KLOG_ERROR("Failed to get write path");
        return BENCH_FILE_SYSTEM_ERROR;
    }
    const auto resources = m_Host->GetResourcesPath();
    if (!resources) {
        KLOG_ERROR("Failed to get ressources path");
        return BENCH_FILE_SYSTEM_ERROR;
    }
    m_Overlay = m_Host->CreateOverlay(*writeLocation, *resources);
    if (!m_Overlay || m_Overlay->Init() < 0) {
        KLOG_ERROR("Failed to init overlay");
        return BENCH_OVERLAY_ERROR;
    }
    if (m_Overlay->Start() < 0) {
        KLOG_ERROR("Failed to start overlay");
        return BENCH_OVERLAY_ERROR;
    }
    m_Overlay->OnWindowSizeChanged(m_Windows->GetWindowWidth(m_WindowId), m_Windows->GetWindowHeight(m_WindowId));
    return 0;
}

void KestroBench::RegisterCpuInfos() {
    auto member = CpuInfosMember(m_Host->GetCpuInfos());
    if (!member.is_null()) {
        m_Result["cpuInfos"] = std::move(member);
    }
}

void KestroBench::RegisterGpuInfos() {
    auto member = GpuInfosMember(m_Pipeline->GetGpuInfos());
    if (!member.is_null()) {
        m_Result["gpuInfos"] = std::move(member);
    }
}

// Writes m_Result under the platform's write location, or returns BENCH_FILE_SYSTEM_ERROR when
// there is none.
std::int32_t KestroBench::SaveResult() {
    const auto writeLocation = m_Host->GetWriteLocation();
    if (!writeLocation) {
        KLOG_ERROR("Failed to get write location, can't save result");
        return BENCH_FILE_SYSTEM_ERROR;
    }
    return WriteResultFile(*writeLocation, m_Result);
}

// Calling it twice is harmless: the second call logs and returns 0. Decoding is stopped only while
// an input is active, since between inputs EndCurrentBench already stopped it. Run calls this
// after the loop, and the destructor calls it again.
std::int32_t KestroBench::Stop() {
    if (m_State == BenchState::Stopped) {
        KLOG_INFO("KestroBench already stopped");
        return 0;
    }
    if (m_Pipeline && m_RenderingStarted) {
        m_Pipeline->StopRendering();
        m_RenderingStarted = false;
    }
    if (m_Pipeline && InputActive()) {
        m_Pipeline->StopDecoding();
    }
    if (m_FileReader) {
        m_FileReader->Destroy();
    }
    m_State = BenchState::Stopped;
    return 0;
}

void KestroBench::OnTimeout() {
    // The timer has already fired and returned Stop, so its id is cleared first, which keeps
    // EndCurrentBench's KillTimeout from killing a stale id.
    m_TimerId = -1;
    if (!InputActive()) {
        return;
    }
    // kInputTimeoutMs / 1000 gives 300, logged as "300s" through fmt's chrono support.
    KLOG_ERROR("Bench timeouted after {}", std::chrono::seconds(kInputTimeoutMs / 1000));
    EndWithError("Bench timeouted");
}

// The error is stored in the current record, which then goes to "outputs" like a finished input
// but without measurements.
void KestroBench::EndWithError(const std::string& error) {
    m_CurrentOutput["error"] = error;
    EndCurrentBench();
}

void KestroBench::HandleEvent(const KestroEvent& event) {
    // Event kinds with no On overload reach the empty template On and are ignored.
    VisitKestroEvent([this](const auto& alternative) { On(alternative); }, event);
}

void KestroBench::On(const KestroWindowEvent& event) {
    // Every window event kind other than 5 is ignored; for kind 5, data1 and data2 are passed on
    // as the new width and height.
    if (event.kind != 5) {
        return;
    }
    KLOG_INFO("Window size changed: {}x{}", event.data1, event.data2);
    m_Pipeline->OnWindowSizeChanged(event.data1, event.data2);
    if (m_Overlay) {
        m_Overlay->OnWindowSizeChanged(event.data1, event.data2);
    }
}

void KestroBench::On(const KestroKeyboardEvent& event) {
    if (event.down) {
        // Only key presses count. The character code point is preferred, and the virtual key is
        // used when it is 0.
        OnKey(event.codePoint != 0 ? event.codePoint : event.virtualKey);
    }
}

void KestroBench::OnKey(std::uint32_t key) {
    // Keys compare by exact value, so 'f' (102) does not match 'F' (70).
    switch (key) {
        case ' ':
            // Space toggles play and pause only while an input is active and a reader exists.
            if (m_FileReader && InputActive()) {
                if (m_FileReader->IsPlaying()) {
                    m_FileReader->Pause();
                } else {
                    m_FileReader->Play();
                }
            }
            break;
        case 'F':
            // The benchmark's own window, whatever id the window system gave it.
            m_Windows->SetWindowFullscreen(m_WindowId, !m_Windows->IsWindowFullscreen(m_WindowId));
            break;
        case 'Q':
            // Quitting goes through the loop, so saving and stopping happen in the quit handler,
            // not here.
            m_Windows->Loop().PostEvent(QuitEvent());
            break;
        case 'R':
            // Reopens the file: the input starts over with a fresh record,
            // statistics and time-out.
            RestartCurrentBench();
            break;
        default:
            break;
    }
}

void KestroBench::On(const KestroQuitEvent&) {
    // The flag is cleared so that the destructor does not unregister a second time. The result is
    // then saved and the loop stopped, after which Run calls Stop.
    m_Windows->Loop().UnregisterEventHandler();
    m_HandlerRegistered = false;
    SaveResult();
    m_Windows->StopMainLoop();
}

void KestroBench::On(const KestroVideoChannelFormatChangedEvent& event) {
    KLOG_INFO("----------FORMAT----------");
    KLOG_INFO("Size : {} x {}", event.width, event.height);
    KLOG_INFO("Codec : {}", BenchCodecName(event.codec));
    // After a format change the stream geometry is set again from the window's screen; a failure
    // is only logged.
    if (!m_Pipeline->SetStreamGeometry(m_WindowId)) {
        KLOG_ERROR("Failed to get screen id for window {}", m_WindowId);
    }
}

void KestroBench::On(const KestroVideoConfigurationNotSupportedEvent& event) {
    // Only reports from the decoder end an input. A nonzero codec means the codec was refused;
    // otherwise it was the resolution.
    if (event.source != KestroVideoConfigurationNotSupportedEvent::kSourceDecoder) {
        return;
    }
    if (event.codec != 0) {
        OnVideoDecoderCodecNotSupported(event.codec);
    } else {
        OnVideoDecoderResolutionNotSupported(event.width, event.height);
    }
}

void KestroBench::OnVideoDecoderCodecNotSupported(std::int32_t codec) {
    // Ignored outside an active input, so a late report does not end an input that is not playing.
    if (!InputActive()) {
        return;
    }
    KLOG_ERROR("Codec not supported : {}", BenchCodecName(codec));
    EndWithError("Codec not supported : " + BenchCodecName(codec));
}

void KestroBench::OnVideoDecoderResolutionNotSupported(std::uint64_t width, std::uint64_t height) {
    if (!InputActive()) {
        return;
    }
    KLOG_ERROR("Resolution not supported : {}x{}", width, height);
    EndWithError(fmt::format("Resolution not supported : {}x{}", width, height));
}

void KestroBench::On(const KestroVideoDecoderRequiresIFrameEvent&) {
    // Ends the active input with an error record; between inputs the event is ignored.
    if (InputActive()) {
        KLOG_ERROR("Corrupted stream");
        EndWithError("Corrupted stream");
    }
}

void KestroBench::On(const KestroVideoDecoderFatalErrorEvent&) {
    // Same rule as for a corrupted stream: only an active input is ended.
    if (InputActive()) {
        KLOG_ERROR("Fatal error");
        EndWithError("Fatal error");
    }
}

void KestroBench::On(const KestroVideoFileReaderEofEvent& event) {
    // Only the first end-of-file of a run counts, because the state then becomes FileOver and any
    // repeat is ignored.
    if (m_State != BenchState::Running) {
        return;
    }
    KLOG_INFO("Received EOF event with {} frames", event.frameCount);
    EventLoopAbstract& loop = m_Windows->Loop();
    m_State = BenchState::FileOver;
    // Once frameCount records have come back, the bench-over event is posted to the loop; if that
    // count is already reached, it is posted at once from this thread.
    m_Stats->AddEndConditionWithNbFrames(
        event.frameCount, [&loop] { loop.PostEvent(MakeKestroEvent(KestroBenchBenchOverEvent{})); });
    // Frames the decoder holds back (reordering, frame threads) come back
    // only once it is told that no more input follows.
    m_Pipeline->DrainDecoding();
}

void KestroBench::On(const KestroBenchBenchOverEvent&) {
    // Needs both FileOver and a met end condition on the current interpreter, since each run of an
    // input has its own m_Stats.
    if (m_State != BenchState::FileOver) {
        KLOG_WARN("Received a bench over event when the file was not over");
        return;
    }
    if (!m_Stats->IsEndConditionMet()) {
        // Posted for an earlier run of the input (the "R" key restarts it).
        return;
    }
    // The interpreter's figures are written into the record before EndCurrentBench moves it to
    // "outputs".
    RecordMeasurements(*m_Stats, m_CurrentOutput);
    EndCurrentBench();
}

void KestroBench::On(const KestroBenchStartNextBenchEvent&) {
    // The delayed start event acts only between inputs.
    if (m_State != BenchState::BetweenInputs) {
        return;
    }
    // A failure here, including running past the last input, ends the run through a quit event
    // that saves the result.
    if (StartNextBench() < 0) {
        m_Windows->HideWindow(m_WindowId);
        m_Windows->Loop().PostEvent(QuitEvent());
    }
}

int RunKestroBench(int argc, char** argv, std::shared_ptr<BenchHost> host) {
    // The bench lives only for this call; its destructor stops whatever Run left running and
    // unregisters the handler.
    KestroBench bench(std::move(host));
    return bench.Run(argc, argv);
}
