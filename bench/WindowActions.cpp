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

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMissed =
    "the driver's link waits one frame gap after an answer's last byte, at least 5 ms where the "
    "line's own gap is 3.5 characters or 1.75 ms above 19200 baud, for bytes that would make it a "
    "doubled answer (the protocol's documented check, which its tests hold); that wait is most "
    "of the difference, as the plain libmodbus rows on the same line show, and weighs more the "
    "shorter the frames. Closing it: wait only the line's own gap for trailing bytes, or leave "
    "them to the drain before the next request, which already keeps them from passing for its "
    "answer, at the price of no longer failing the doubled answer itself";

struct Action {
    std::string name;
    void (TForm1::*handler)(QObject*);
    QPushButton* TForm1::*button;
    int block, offset, length; // the bytes it reads or writes
    bool write;

    Exchange frames() const {
        return write ? writeOf(block, offset, length) : readOf(block, offset, length);
    }
};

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

// Milliseconds of the same request made with plain libmodbus on the same line: what the paced
// line itself allows. A write sends back what it read first, untimed.
std::optional<double> plainTime(modbus_t* context, const Action& action) {
    const auto span = modbus::registersCovering(action.block, action.offset, action.length);
    std::uint16_t registers[MODBUS_MAX_READ_REGISTERS];
    if (action.write &&
        modbus_read_registers(context, span.first, span.count, registers) != span.count)
        return std::nullopt;
    const auto start = Clock::now();
    const int done = action.write
                         ? modbus_write_registers(context, span.first, span.count, registers)
                         : modbus_read_registers(context, span.first, span.count, registers);
    if (done != span.count)
        return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds a handler took, run as its button would run it; nothing when it failed.
std::optional<double> timed(TForm1& form, void (TForm1::*handler)(QObject*), QObject* sender,
                            std::string* failure) {
    const auto start = Clock::now();
    try {
        (form.*handler)(sender);
    } catch (const text::Failure& f) {
        const std::u16string& m = f.message();
        *failure = std::string(m.begin(), m.end());
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

void measureWindowActions(int repetitions, Report& report) {
    const std::vector<int> speeds{38400, 115200};
    report.section(
        "Window actions on the paced line",
        "The real window (`TForm1`, offscreen) with the real driver, each action's handler run "
        "as its button runs it, against `vord-module-sim --paced`, whose pseudo-terminal takes "
        "the time the configured line would take: 8N2, 11 bits a character. The wire-time "
        "minimum of an action is its request, the 3.5 characters of silence that end it and its "
        "answer, at the line's speed (`bench/WireTime.h`); the module's answer delay is 0. Both "
        "speeds run side by side, one simulator each; every repetition connects a new window "
        "and goes through every action once.");
    std::map<int, std::unique_ptr<testing_support::SimulatorProcess>> modules;
    for (const int baud : speeds) {
        modules[baud] = std::make_unique<testing_support::SimulatorProcess>(
            std::vector<std::string>{"--pty", "--paced"});
        if (!modules[baud]->ready()) {
            report.add({"window actions", std::nullopt, 1.02, "the simulator did not start", ""});
            return;
        }
    }
    const bool servicesStarted = SUCCEEDED(CoInitialize(nullptr));
    const auto registration = driver::registerVexlonDriver();

    std::map<std::pair<std::string, int>, std::vector<double>> times, ratios, lineRatios;
    std::map<int, std::unique_ptr<modbus_t, void (*)(modbus_t*)>> plain;
    for (const int baud : speeds) {
        modbus_t* context = modbus_new_rtu(modules[baud]->pty().c_str(), baud, 'N', 8, 2);
        plain.emplace(baud,
                      std::unique_ptr<modbus_t, void (*)(modbus_t*)>(context, [](modbus_t* m) {
                          modbus_close(m);
                          modbus_free(m);
                      }));
        if (!context || modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
            report.add(
                {"window actions", std::nullopt, 1.02, "libmodbus cannot open the line", ""});
            return;
        }
    }
    std::map<int, std::vector<double>> connects;
    std::string failure;
    for (int r = 0; r < repetitions && failure.empty(); ++r) {
        std::map<int, std::unique_ptr<TForm1>> forms;
        for (const int baud : speeds) {
            auto form = std::make_unique<TForm1>();
            form->spojeni->setText(QStringLiteral("serialPort:%1/%2/8/2")
                                       .arg(QString::fromStdString(modules[baud]->pty()))
                                       .arg(baud));
            int value = 0;
            for (QLineEdit* output :
                 {form->eDA0, form->eDA1, form->eDA2, form->eDA3, form->eDA4, form->eDA5})
                output->setText(QString::number(value++));
            const auto took = timed(*form, &TForm1::spojClick, form->spoj, &failure);
            if (!took)
                break;
            connects[baud].push_back(*took);
            forms[baud] = std::move(form);
        }
        for (const Action& action : actions()) {
            for (const int baud : speeds) {
                if (!failure.empty() || !forms.count(baud))
                    break;
                TForm1& form = *forms[baud];
                const auto took = timed(form, action.handler, form.*action.button, &failure);
                if (!took)
                    break;
                times[{action.name, baud}].push_back(*took);
                ratios[{action.name, baud}].push_back(*took /
                                                      (1000 * wireSeconds(action.frames(), baud)));
                if (const auto line = plainTime(plain.at(baud).get(), action))
                    lineRatios[{action.name, baud}].push_back(
                        *line / (1000 * wireSeconds(action.frames(), baud)));
            }
        }
    }
    for (const Action& action : actions()) {
        for (const int baud : speeds) {
            const std::string measure = action.name + " at " + std::to_string(baud);
            const double goal = baud == 38400 ? 1.02 : 1.05;
            const auto& t = times[{action.name, baud}];
            if (t.empty()) {
                report.add({measure, std::nullopt, goal, "failed: " + failure, ""});
                continue;
            }
            const Spread s = spreadOf(t);
            report.add({measure, spreadOf(ratios[{action.name, baud}]), goal,
                        fixed(s.median, 2) + " ms (" + fixed(s.low, 2) + "–" + fixed(s.high, 2) +
                            ") against " + fixed(1000 * wireSeconds(action.frames(), baud), 2) +
                            " ms for " + std::to_string(action.frames().requestBytes) + " + " +
                            std::to_string(action.frames().answerBytes) + " bytes",
                        kMissed});
            if (const auto& line = lineRatios[{action.name, baud}]; !line.empty())
                report.add({"the same request with plain libmodbus at " + std::to_string(baud),
                            spreadOf(line), std::nullopt, "the paced line's own overhead", ""});
        }
    }
    for (const int baud : speeds) {
        if (connects[baud].empty())
            continue;
        const Spread s = spreadOf(connects[baud]);
        report.note("Connecting at " + std::to_string(baud) + " baud sends nothing and took " +
                    fixed(s.median, 2) + " ms (" + fixed(s.low, 2) + "–" + fixed(s.high, 2) +
                    "): opening and setting up the port.");
    }
    if (!failure.empty())
        report.note("A run failed and ended the measurement: " + failure + ".");
    if (servicesStarted)
        CoUninitialize();
}

} // namespace bench
