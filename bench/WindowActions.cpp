/*
 * Times four actions of the real window on paced simulators at 38400 and 115200 baud, each run as
 * a handler call on an offscreen `TForm1` with the registered driver. Each is compared with plain
 * libmodbus making the same requests on the same line, and with its frames' wire time. For each
 * repetition and speed, a new window connects and sets the outputs, with that time thrown away. It
 * then runs every action once in list order, noting wall time and the thread's processor time.
 * Then that speed's libmodbus context writes the outputs and repeats the actions in the same
 * order, with a `FrameGapKeeper` keeping the t3.5 before each request. Results gather in maps
 * keyed by action name and speed; at the end each key gives a libmodbus row and a wire-time row,
 * and notes give the connect times. The first failure stops every later repetition.
 */
#include "WindowActions.h"

#include "SimulatorProcess.h"
#include "WireTime.h"
#include "com/Services.h"
#include "device/Blocks.h"
#include "driver/VexlonDriver.h"
#include "text/Failure.h"
#include "window/Main.h"

#include <QLineEdit>
#include <QPushButton>

#include <modbus/modbus.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The outputs 0 to 5 that the window is given, as their registers hold them: even bytes low.
constexpr std::uint16_t kOutputs[] = {0x0100, 0x0302, 0x0504};
// Each register holds two outputs, so three registers must cover exactly the device's output
// count.
static_assert(2 * std::size(kOutputs) == device::kOutputCount);

// One window action: the handler to call, the member that holds its button (passed as the sender),
// and the bytes it covers. The bytes set its wire time and the libmodbus request made for it.
struct Action {
    std::string name;
    void (TForm1::*handler)(QObject*);
    QPushButton* TForm1::*button;
    int block, offset, length; // the bytes it reads or writes
    bool write;

    // The request and answer sizes of the action's frames, from `readOf` or `writeOf` as `write`
    // selects.
    Exchange frames() const {
        return write ? writeOf(block, offset, length) : readOf(block, offset, length);
    }
};

// Built once on first use. Its order is the order in which both the window and libmodbus run the
// actions, so each libmodbus request follows the same exchange the window's did.
const std::vector<Action>& actions() {
    using namespace device;
    static const std::vector<Action> list{
        {"read configuration", &TForm1::btnConfigReadClick, &TForm1::btnConfigRead,
         kConfigurationBlock, 0, kConfigurationReadLength, false},
        {"write configuration", &TForm1::btnConfigWriteClick, &TForm1::btnConfigWrite,
         kConfigurationBlock, 0, kConfigurationImageLength, true},
        {"read inputs", &TForm1::btnReadADClick, &TForm1::btnReadAD, kInputBlock, 0,
         kInputReadLength, false},
        {"set outputs", &TForm1::btnSetDAClick, &TForm1::btnSetDA, kOutputBlock, kOutputOffset,
         kOutputCount, true},
    };
    return list;
}

// `CLOCK_THREAD_CPUTIME_ID` counts only the calling thread's processor time. For example, 2 s and
// 500000 ns give 2000.5 ms.
double threadMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + now.tv_nsec / 1e6;
}

// Milliseconds of the same request made with plain libmodbus on the same line, given the t3.5
// of quiet before it that the line's rule asks for: what the paced line itself allows. A write
// sends the configuration read last, or the outputs 0 to 5.
std::optional<double> plainTime(modbus_t* context, const Action& action, FrameGapKeeper& keeper,
                                std::uint16_t (&registers)[MODBUS_MAX_READ_REGISTERS]) {
    // The registers that cover the action's bytes: the first one and how many.
    const auto span = modbus::registersCovering(action.block, action.offset, action.length);
    // The clock starts before the wait for t3.5, so that quiet counts in the libmodbus time, as it
    // does in the window's.
    const auto start = Clock::now();
    keeper.beforeRequest();
    const int done = action.write
                         ? modbus_write_registers(context, span.first, span.count, registers)
                         : modbus_read_registers(context, span.first, span.count, registers);
    // This is marked even when the request failed, so the next request's quiet is counted from
    // here.
    keeper.exchangeEnded();
    // libmodbus returns the number of registers handled. Anything else, an error included, gives
    // no time.
    if (done != span.count)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds a handler took, run as its button would run it; nothing when it failed.
// `processor`, when given, gets the milliseconds of processor time the thread spent in it.
std::optional<double> timed(TForm1& form, void (TForm1::*handler)(QObject*), QObject* sender,
                            std::string* failure, double* processor = nullptr) {
    // Both clocks are read before the call, so the processor time and the wall time cover the same
    // span.
    const double cpu = threadMilliseconds();
    const auto start = Clock::now();
    // Only `text::Failure` is caught. Any other exception leaves this function.
    try {
        (form.*handler)(sender);
    } catch (const text::Failure& f) {
        // Each UTF-16 unit becomes one `char`, which keeps ASCII messages as they are.
        const std::u16string& m = f.message();
        *failure = std::string(m.begin(), m.end());
        // On failure `processor` is not written.
        return std::nullopt;
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (processor)
        *processor = threadMilliseconds() - cpu;
    return took;
}

} // namespace

void measureWindowActions(int repetitions, Report& report) {
    // The goals differ by speed: 1.01 at 38400 and 1.02 at 115200.
    const std::vector<int> speeds{38400, 115200};
    report.section(
        "Window actions on the paced line",
        "The real window (`TForm1`, offscreen) with the real driver, each action's handler run "
        "as its button runs it, against `vord-module-sim --paced`, whose pseudo-terminal takes "
        "the time the configured line would take: 8N2, 11 bits a character. Each action follows "
        "the one before at once, as an operator's quick clicks or a program's calls do, so the "
        "line's t3.5 of quiet before its request is part of it; a connected window first sets "
        "the outputs, untimed, so that the first action follows an exchange too. No action is "
        "one that a copy of the answer before it could satisfy. Plain libmodbus then makes the "
        "same requests in the same order on the same line, given the same t3.5 before each "
        "(it does not keep it itself); the first ratio of each action is the window's time over "
        "libmodbus's in the same repetition. The wire-time minimum of an action is that t3.5 "
        "(1.75 ms above 19200 baud), its request, the 3.5 characters of silence that end it and "
        "its answer, at the line's speed (`bench/WireTime.h`); the module's answer delay is 0. "
        "Both speeds run side by side, one simulator each; every repetition connects a new "
        "window.");
    // One simulator for each speed, kept until the function returns, so each pty path stays valid
    // for the windows and for libmodbus.
    std::map<int, std::unique_ptr<testing_support::SimulatorProcess>> modules;
    for (const int baud : speeds) {
        modules[baud] = std::make_unique<testing_support::SimulatorProcess>(
            std::vector<std::string>{"--pty", "--paced"});
        if (!modules[baud]->ready()) {
            report.add({"window actions", std::nullopt, 1.01, "the simulator did not start", ""});
            return;
        }
    }
    // `CoUninitialize` is called at the end only if this call succeeded.
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    // Held for the whole function, so every window made below finds the driver registered.
    const auto registration = driver::registerVexlonDriver();

    // Every result is keyed by (action name, baud), and each vector holds one sample per
    // repetition.
    std::map<std::pair<std::string, int>, std::vector<double>> times, processorTimes, plainTimes,
        ratios, wireRatios;
    // `unique_ptr` never calls its deleter on a null pointer, so a context that failed to be
    // created can be stored before the check. An early return closes the contexts already opened.
    std::map<int, std::unique_ptr<modbus_t, void (*)(modbus_t*)>> plain;
    for (const int baud : speeds) {
        modbus_t* context = modbus_new_rtu(modules[baud]->pty().c_str(), baud, 'N', 8, 2);
        plain.emplace(baud,
                      std::unique_ptr<modbus_t, void (*)(modbus_t*)>(context, [](modbus_t* m) {
                          modbus_close(m);
                          modbus_free(m);
                      }));
        // Every plain request goes to address 1.
        if (!context || modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
            report.add(
                {"window actions", std::nullopt, 1.01, "libmodbus cannot open the line", ""});
            return;
        }
    }
    std::map<int, std::vector<double>> connects;
    std::string failure;
    // A failure leaves the speed loop, and this condition then stops the repetitions as well.
    for (int r = 0; r < repetitions && failure.empty(); ++r) {
        for (const int baud : speeds) {
            // A new window for each repetition and speed, destroyed at the end of this pass.
            auto form = std::make_unique<TForm1>();
            form->spojeni->setText(QStringLiteral("serialPort:%1/%2/8/2")
                                       .arg(QString::fromStdString(modules[baud]->pty()))
                                       .arg(baud));
            // The fields get 0 to 5, the same values `kOutputs` holds with even bytes low. For
            // example, 0x0302 is output 2 low and output 3 high.
            int value = 0;
            for (QLineEdit* output :
                 {form->eDA0, form->eDA1, form->eDA2, form->eDA3, form->eDA4, form->eDA5})
                output->setText(QString::number(value++));
            // The connect is timed and kept. The output write after it is timed only to catch a
            // failure, and its time is thrown away.
            const auto took = timed(*form, &TForm1::spojClick, form->spoj, &failure);
            if (!took || !timed(*form, &TForm1::btnSetDAClick, form->btnSetDA, &failure))
                break;
            connects[baud].push_back(*took);
            std::map<std::string, double> windowTook;
            // A failed action leaves the rest of the list undone; the check after the loop then
            // ends this repetition.
            for (const Action& action : actions()) {
                double processor = 0;
                // `(*form).*action.button` reads the window's button pointer, which the handler
                // gets as its sender.
                const auto t =
                    timed(*form, action.handler, (*form).*action.button, &failure, &processor);
                if (!t)
                    break;
                windowTook[action.name] = *t;
                processorTimes[{action.name, baud}].push_back(processor);
            }
            if (!failure.empty())
                break;

            // The same requests in the same order with libmodbus, after a write of the outputs.
            modbus_t* context = plain.at(baud).get();
            // A new keeper each time. The output write's end, marked below, gives the first
            // request its t3.5.
            FrameGapKeeper keeper(baud);
            std::uint16_t registers[MODBUS_MAX_READ_REGISTERS] = {};
            const auto outputs = modbus::registersCovering(
                device::kOutputBlock, device::kOutputOffset, device::kOutputCount);
            // libmodbus writes the same output values the window wrote, so both start from the
            // same module state.
            std::copy(std::begin(kOutputs), std::end(kOutputs), registers);
            if (modbus_write_registers(context, outputs.first, outputs.count, registers) !=
                outputs.count) {
                failure = "libmodbus could not set the outputs";
                break;
            }
            keeper.exchangeEnded();
            for (const Action& action : actions()) {
                // The wire-time minimum of this action at this speed, in milliseconds.
                const double wire = 1000 * wireSeconds(action.frames(), baud);
                const double window = windowTook[action.name];
                times[{action.name, baud}].push_back(window);
                wireRatios[{action.name, baud}].push_back(window / wire);
                // A read earlier in the list has overwritten `registers`, so the outputs are
                // loaded again before their write. The configuration write sends what the
                // configuration read left there.
                if (action.write && action.block == device::kOutputBlock)
                    std::copy(std::begin(kOutputs), std::end(kOutputs), registers);
                // If libmodbus fails, only its sample is lost. The window's time and its wire
                // ratio are still kept.
                if (const auto line = plainTime(context, action, keeper, registers)) {
                    plainTimes[{action.name, baud}].push_back(*line);
                    ratios[{action.name, baud}].push_back(window / *line);
                }
            }
        }
    }
    for (const Action& action : actions()) {
        for (const int baud : speeds) {
            const std::string at = action.name + " at " + std::to_string(baud);
            const double goal = baud == 38400 ? 1.01 : 1.02;
            const auto& t = times[{action.name, baud}];
            if (t.empty()) {
                report.add(
                    {at + ", window / libmodbus", std::nullopt, goal, "failed: " + failure, ""});
                continue;
            }
            const Spread s = spreadOf(t);
            // The processor figure reported is the median over the repetitions.
            const double processor = spreadOf(processorTimes[{action.name, baud}]).median;
            const double wire = 1000 * wireSeconds(action.frames(), baud);
            const std::string window =
                fixed(s.median, 2) + " ms (" + fixed(s.low, 2) + "–" + fixed(s.high, 2) + ")";
            // The libmodbus row appears only when libmodbus succeeded at least once for this
            // action and speed.
            if (const auto& p = plainTimes[{action.name, baud}]; !p.empty()) {
                const Spread l = spreadOf(p);
                report.add({at + ", window / plain libmodbus",
                            spreadOf(ratios[{action.name, baud}]), goal,
                            "window " + window + ", libmodbus " + fixed(l.median, 2) + " ms (" +
                                fixed(l.low, 2) + "–" + fixed(l.high, 2) + ")",
                            "the window takes " + fixed(s.median - l.median, 2) +
                                " ms an action more than libmodbus, and its own processor time "
                                "in the handler (the driver's work, the conversions, the edits) "
                                "is " +
                                fixed(processor, 2) + " ms"});
            }
            // The configuration's two at the window's own speed carry a goal of their own.
            const bool configuration = action.block == device::kConfigurationBlock;
            // Only the configuration actions at 38400 carry a goal on this row; every other
            // wire-time row has none.
            report.add({at + ", window / wire time", spreadOf(wireRatios[{action.name, baud}]),
                        configuration && baud == 38400 ? std::optional(1.02) : std::nullopt,
                        window + " against " + fixed(wire, 2) + " ms for " +
                            std::to_string(action.frames().requestBytes) + " + " +
                            std::to_string(action.frames().answerBytes) + " bytes and t3.5",
                        "the window takes " + fixed(s.median - wire, 2) +
                            " ms an action more than the wire, of which its own processor time "
                            "is " +
                            fixed(processor, 2) +
                            " ms; plain libmodbus on the same line (the row above) shows how much "
                            "the paced line itself adds"});
        }
    }
    for (const int baud : speeds) {
        // A speed whose every connect failed gets no note.
        if (connects[baud].empty())
            continue;
        const Spread s = spreadOf(connects[baud]);
        report.note("Connecting at " + std::to_string(baud) + " baud sends nothing and took " +
                    fixed(s.median, 2) + " ms (" + fixed(s.low, 2) + "–" + fixed(s.high, 2) +
                    "): opening and setting up the port.");
    }
    // `failure` holds the first failure only, since that failure ended the loops.
    if (!failure.empty())
        report.note("A run failed and ended the measurement: " + failure + ".");
    if (servicesStarted)
        CoUninitialize();
}

} // namespace bench
