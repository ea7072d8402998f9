// Keeps from the user the deprecation notices LangChain gives about choices the module makes
// on the user's behalf: the old import paths of the load-time imports, and Chain.run, which
// AgentRunner.run calls. Every other warning goes its usual way.
#pragma once

#include "runtime.hpp"

enum class Notice : int { import_paths, chain_run, count_ };

// While open, one "ignore" entry for the notice's text stands first in warnings.filters, so
// it wins over -W error, pytest's filters and LangChain's own "default" entry alike. Closing
// takes out exactly that entry wherever it has moved to, and nothing else: filters added
// meanwhile stay, and since an ignored warning leaves no mark in any __warningregistry__ and
// the filters' version is never bumped, the "once"/"default" bookkeeping is as it was.
class QuietNotice {
public:
    QuietNotice() noexcept = default;
    QuietNotice(const QuietNotice&) = delete;
    QuietNotice& operator=(const QuietNotice&) = delete;
    ~QuietNotice() {
        if (filters_) close();
    }

    // false with the error set. A warnings.filters that is not a list is left alone.
    bool open(Notice notice) noexcept;

private:
    void close() noexcept;

    OwnedRef filters_;            // the list the entry went into
    PyObject* entry_ = nullptr;   // borrowed from the process-wide table of entries
};

// LangChain gives its Chain.run notice once per process, at the first call of the deprecated
// method that does not come from LangChain's own code: a RunnableLambda or a Tool calling
// run() gets no notice and leaves it due. So the quiet scope is needed until LangChain has
// recorded the notice as given, and then no more. A type seen to resolve `run` elsewhere is
// remembered by its version tag, so that calling a plain agent costs a comparison, not a
// lookup; a modified or new type has a new tag.
struct ChainRunNotice {
    bool pending = true;              // not yet seen given
    unsigned int plain_type_tag = 0;  // 0 is never a valid tag
};
extern ChainRunNotice chain_run_notice;

bool quiet_if_chain_run(QuietNotice& quiet, PyObject* agent) noexcept;

// Whether calling `agent` can no longer be a call that gives the notice: it was seen given,
// or the agent's type was seen to resolve `run` elsewhere.
inline bool chain_run_notice_settled(PyObject* agent) noexcept {
    const ChainRunNotice& notice = chain_run_notice;
    if (!notice.pending) return true;
    unsigned int tag = valid_type_version(Py_TYPE(agent));
    return tag != 0 && tag == notice.plain_type_tag;
}

// Before agent.run(query): opens `quiet` when this call may give LangChain's Chain.run
// notice. false with the error set.
inline bool quiet_chain_run_while_due(QuietNotice& quiet, PyObject* agent) noexcept {
    return chain_run_notice_settled(agent) || quiet_if_chain_run(quiet, agent);
}
