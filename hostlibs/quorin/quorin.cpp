// Stand-in for the configuration tool's target services: the four queries answer what a host or
// test set, messages go to a handler (by default standard error), the dialog to a handler (by
// default declined).
#include "quorin_control.h"

#include <cstdio>

namespace {
// A device with 16 KiB banks, four banks per window, the project window at C000:0 and the code
// window at D000:0, each 64 KiB.
constexpr QuorinAnswer kDefaults[4] = {
    {1, {0, 0, 0}},
    {1, {0x4000, 4, 4}},
    {1, {0xC000, 0xCFFF, 0}},
    {1, {0xD000, 0xDFFF, 0}},
};

// State shared by the whole process: an answer or handler stays in force until it is set again or
// QuorinReset runs.
QuorinAnswer answers[4] = {kDefaults[0], kDefaults[1], kDefaults[2], kDefaults[3]};
QuorinMessageHandler messageHandler = nullptr;
void* messageUser = nullptr;
QuorinDialogHandler dialogHandler = nullptr;
void* dialogUser = nullptr;

// Common body of the four target queries. A failing answer returns 0 and leaves the caller's
// variables as they were; a null output pointer is skipped, which also lets queries with two
// results pass null for the third.
int32_t Deliver(QuorinQuery query, uint32_t* a, uint32_t* b, uint32_t* c) {
    const QuorinAnswer& answer = answers[query];
    if (!answer.ok) return 0;
    if (a) *a = answer.values[0];
    if (b) *b = answer.values[1];
    if (c) *c = answer.values[2];
    return 1;
}
}  // namespace

extern "C" {

const char* QuorinMessageText(int32_t number) {
    switch (number) {
        case 6000: return "The locator could not run: a parameter or a setting of the run is not usable";
        case 6001: return "The object file is damaged or inconsistent: its trailer, segment table or fix-ups do not fit together";
        case 6002: return "Not enough memory for the locator's tables";
        case 6004: return "A project file could not be opened, read, written or created";
        case 6005: return "A BP-INFO or FW-INFO block could not be read from the configuration store";
        case 6006: return "The target services did not deliver the device's memory layout";
        case 6007: return "The project does not fit into the device's memory or storage areas";
        default: return "Unknown message";
    }
}

int32_t QUORIN_CALL ShowLocErrors(int32_t number, int32_t constant, uint32_t packedError) {
    if (messageHandler) {
        messageHandler(messageUser, number, constant, packedError);
    } else {
        // The packed error carries the stage in its high half and the code in its low half:
        // 0x00020005 prints as stage 2, code 5.
        std::fprintf(stderr, "locator: message %d: %s (stage %u, code %u)\n", int(number),
                     QuorinMessageText(number), unsigned(packedError >> 16), unsigned(packedError & 0xFFFF));
    }
    // The result is 1 whether a handler or standard error took the message.
    return 1;
}

int32_t QUORIN_CALL DlgDeleteDatensatz(int32_t areaMask) {
    // Without a handler the answer is 0, which has no area bit set and so declines every area in
    // the mask.
    return dialogHandler ? dialogHandler(dialogUser, areaMask) : 0;
}

int32_t QUORIN_CALL GetFWHoleStartbank(uint32_t* area4StartBank, uint32_t* area8StartBank) {
    return Deliver(QUORIN_START_BANK, area4StartBank, area8StartBank, nullptr);
}

int32_t QUORIN_CALL GetFWEMSInfo(uint32_t* bankSize, uint32_t* projectPages, uint32_t* codePages) {
    return Deliver(QUORIN_EMS_INFO, bankSize, projectPages, codePages);
}

int32_t QUORIN_CALL GetFWHoleEMSProjektierung(uint32_t* firstParagraph, uint32_t* lastParagraph) {
    return Deliver(QUORIN_PROJECT_WINDOW, firstParagraph, lastParagraph, nullptr);
}

int32_t QUORIN_CALL GetFWHoleEMSCode(uint32_t* firstParagraph, uint32_t* lastParagraph) {
    return Deliver(QUORIN_CODE_WINDOW, firstParagraph, lastParagraph, nullptr);
}

// `query` indexes the table directly, so it must be one of the four enumerators. The answer is
// copied; the caller's object may go away afterwards.
void QuorinSetAnswer(QuorinQuery query, QuorinAnswer answer) { answers[query] = answer; }
QuorinAnswer QuorinGetAnswer(QuorinQuery query) { return answers[query]; }

// Handler and `user` are replaced together. The pointer is kept as given, so what it points to
// must outlive the registration.
void QuorinSetMessageHandler(QuorinMessageHandler handler, void* user) {
    messageHandler = handler;
    messageUser = user;
}

void QuorinSetDialogHandler(QuorinDialogHandler handler, void* user) {
    dialogHandler = handler;
    dialogUser = user;
}

void QuorinReset(void) {
    // Restores all three values of each answer as well as `ok`, so a query that was made to fail
    // succeeds again.
    for (int i = 0; i < 4; ++i) answers[i] = kDefaults[i];
    QuorinSetMessageHandler(nullptr, nullptr);
    QuorinSetDialogHandler(nullptr, nullptr);
}

}  // extern "C"
