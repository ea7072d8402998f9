// The quiet scope that keeps from the user the deprecation notices LangChain gives about
// choices the module makes on the user's behalf: the old import paths of the load-time
// imports, and Chain.run, which AgentRunner.run calls. Every other warning goes its usual way.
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

    OwnedRef filters_;           // the list the entry went into
    PyObject* entry_ = nullptr;  // borrowed from the process-wide table of entries
};
