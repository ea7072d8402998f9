// AgentRunner's bodies: __init__ builds the LangChain SQL agent and reports it, run() asks it,
// and this file holds the whole of run()'s decision: when the agent is called at once, and
// when LangChain's Chain.run notice may be due and the call is kept from giving it.
#include <iterator>

#include "answers.hpp"
#include "attribute_cache.hpp"
#include "awaitables.hpp"
#include "class_rows.hpp"
#include "quiet_notices.hpp"
#include "secret_mask.hpp"
#include "source_lines.hpp"

const TracebackSite runner_init_site{"quorvalentiscade.AgentRunner.__init__"};
const TracebackSite run_site{"quorvalentiscade.AgentRunner.run"};
const TracebackSite ask_site{"quorvalentiscade.AgentRunner.ask"};
const TracebackSite arun_site{"quorvalentiscade.AgentRunner.arun"};
const TracebackSite aask_site{"quorvalentiscade.AgentRunner.aask"};
static const TracebackSite defaults_site{"quorvalentiscade.__defaults__"};

// ---- __init__ ------------------------------------------------------------------------------

static const Name kAgentSettings[] = {Name::llm, Name::toolkit, Name::verbose, Name::agent_type};
static_assert(std::size(lines::runner_init_set_argument) == std::size(kAgentSettings));
static_assert(std::size(lines::runner_init_read_keyword) == std::size(kAgentSettings));

static bool print_arguments(PyObject* args) noexcept {
    return bool(call_with_tuple(module_globals().builtin_print.get(), args, nullptr));
}

static bool print_pair(Name text, PyObject* obj) noexcept {
    OwnedRef args = OwnedRef::steal(PyTuple_Pack(2, interned(text), obj));
    return args && print_arguments(args.get());
}

// The places in AgentRunner.__init__ that read or write an attribute of self.
struct RunnerInitSites {
    InstanceAttributeSite settings[std::size(kAgentSettings)], agent_runner, error,
        keywords[std::size(kAgentSettings)], created, none_test, reported, caught_error;
};

// A model the body holds: the value it entered as the keyword `name` for create_sql_agent,
// else the constructor's own argument. The keywords have interned str keys, so the lookup
// runs no code and cannot fail.
static OwnedRef held_model(PyObject* keywords, Name name, PyObject* argument) noexcept {
    PyObject* entered = keywords ? PyDict_GetItemWithError(keywords, interned(name)) : nullptr;
    return OwnedRef::from_borrowed(entered ? entered : argument);
}

// print(text, obj) for a report that may echo the models' settings: when they hold secrets,
// print gets obj's string form with each of them masked instead of obj itself. The models
// are the ones the body holds (held_model), so the report reads nothing of the runner and
// fails nowhere the body did not. Nothing is printed until the secrets are known, so an
// error that ends the search (an interrupt, a MemoryError) ends this step at its line, as a
// failing print would, and never lets one through: the agent's report is then caught as the
// body's error and reported masked in turn. With no secret to mask, the call is the plain one.
static bool print_masked_pair(PyObject* keywords, PyObject* const* values, Name text,
                              PyObject* obj) noexcept {
    OwnedRef llm = held_model(keywords, Name::llm, values[1]);
    OwnedRef toolkit = held_model(keywords, Name::toolkit, values[2]);
    PyObject* models[] = {llm.get(), toolkit.get()};
    Secrets secrets = find_secrets(models, int(std::size(models)));
    if (!secrets.texts) return false;
    if (!has_secrets(secrets)) return print_pair(text, obj);
    OwnedRef shown = OwnedRef::steal(PyObject_Str(obj));
    if (!shown) return false;
    OwnedRef masked = mask_secrets(shown.get(), secrets);
    return masked && print_pair(text, masked.get());
}

// The body of the guarded block of __init__: 0, or the line of the failing step. `keywords`
// is left holding the keyword set as far as it was built.
static int build_agent(PyObject* const* values, RunnerInitSites& sites,
                       OwnedRef& keywords) noexcept {
    static GlobalLookupCache create_sql_agent;
    PyObject* self = values[0];
    OwnedRef create = get_module_global(Name::create_sql_agent, create_sql_agent);
    if (!create) return lines::runner_init_create_agent;
    // The keywords are read back from the attributes, so a subclass's properties take part.
    keywords = OwnedRef::steal(PyDict_New());
    if (!keywords) return lines::runner_init_read_keyword[0];
    for (size_t i = 0; i < std::size(kAgentSettings); ++i) {
        OwnedRef value = sites.keywords[i].get(self, kAgentSettings[i]);
        if (!value) return lines::runner_init_read_keyword[i];
        if (dict_set_known_hash(keywords.get(), interned(kAgentSettings[i]), value.get(),
                                name_hash(kAgentSettings[i])) < 0)
            return lines::runner_init_read_keyword[0];
    }
    OwnedRef agent =
        call_with_tuple(create.get(), module_globals().empty_tuple.get(), keywords.get());
    if (!agent || !sites.created.set(self, Name::agent_runner, agent.get()))
        return lines::runner_init_create_agent;
    agent.reset();

    OwnedRef current = sites.none_test.get(self, Name::agent_runner);
    if (!current) return lines::runner_init_none_test;
    if (current.get() == Py_None) {  // identity, not truth: a false agent is still reported
        if (!print_arguments(constant(Constant::init_error_args)))
            return lines::runner_init_print_init_error;
        return 0;
    }
    current = sites.reported.get(self, Name::agent_runner);
    if (!current ||
        !print_masked_pair(keywords.get(), values, Name::text_agent_instance, current.get()))
        return lines::runner_init_print_agent;
    return 0;
}

PyObject* runner_init(MethodObject*, PyObject* const* values) noexcept {
    static RunnerInitSites sites;
    const TracebackSite& site = runner_init_site;
    PyObject* self = values[0];
    for (size_t i = 0; i < std::size(kAgentSettings); ++i)
        if (!sites.settings[i].set(self, kAgentSettings[i], values[i + 1]))
            return site.fail(lines::runner_init_set_argument[i]);
    if (!sites.agent_runner.set(self, Name::agent_runner, Py_None))
        return site.fail(lines::runner_init_set_agent_runner);
    if (!sites.error.set(self, Name::error, Py_None))
        return site.fail(lines::runner_init_set_error);

    GuardedBlock guard;
    OwnedRef keywords;
    int failed = build_agent(values, sites, keywords);
    if (!failed) return none_result();
    OwnedRef e = guard.catch_at(site, failed, lines::runner_init_except);
    if (!e) return nullptr;
    if (!sites.caught_error.set(self, Name::error, e.get()))
        return site.fail(lines::runner_init_store_error);
    if (!print_masked_pair(keywords.get(), values, Name::text_error_occurred, e.get()))
        return site.fail(lines::runner_init_print_error);
    return none_result();
}

// ---- run(): the decision ---------------------------------------------------------------------

// LangChain gives its Chain.run notice once per process, at the first call of the deprecated
// method that does not come from LangChain's own code: a RunnableLambda or a Tool calling
// run() gets no notice and leaves it due. Its deprecation wrapper keeps whether it gave the
// notice in a record of its own, which it reads and sets on the way in, and then hands the
// call to the function it wraps. While the notice is due, run() makes that last call itself,
// with the same arguments: the agent's call is the same, and nothing gives the notice or marks
// it given. Nothing shared changes meanwhile, so a call of the user's own, on any thread and at
// any moment, meets the record as it would without the module. Once the record says given
// (only the user's calls can have set it), nothing is kept quiet any more. A type seen to
// resolve `run` elsewhere is remembered by its version tag, so that calling a plain agent
// costs a comparison, not a lookup; a modified or new type has a new tag.
struct ChainRunNotice {
    bool pending = true;              // not yet seen given
    unsigned int plain_type_tag = 0;  // 0 is never a valid tag
};
static ChainRunNotice chain_run_notice;

// The cell of `name` in the closure of `function` (borrowed from the function). Null when it
// has none, and with the error set on failure.
static PyObject* closure_cell(PyObject* function, Name name) noexcept {
    if (!PyFunction_Check(function)) return nullptr;
    // Borrowed from the function: one cell per name of the code's free variables, in order.
    PyObject* closure = PyFunction_GetClosure(function);
    if (!closure) return nullptr;
    OwnedRef names = get_attribute(PyFunction_GetCode(function), Name::co_freevars);
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i)
        if (PyUnicode_Compare(PyTuple_GET_ITEM(names.get(), i), interned(name)) == 0)
            return PyTuple_GET_ITEM(closure, i);
    return nullptr;
}

// LangChain's deprecation wrapper of Chain.run, while its notice is due, and the function it
// hands each call to: the cells `warned` (False until the notice is given) and `wrapped` of its
// closure.
struct DueChainRun {
    OwnedRef wrapper, wrapped;
};

// Finds out how calling `agent`'s run keeps LangChain's notice unsaid: `due` is filled when
// `run` is the deprecation wrapper with the notice due; `quiet` is opened when it is a wrapper
// of another shape, which keeps no record this knows. Neither when the notice cannot come.
// False with the error set. Only LangChain's deprecated Chain.run gives the notice, and
// AgentExecutor, the class create_sql_agent builds, inherits exactly that function.
static bool keep_chain_run_quiet(DueChainRun& due, QuietNotice& quiet, PyObject* agent) noexcept {
    static GlobalLookupCache agent_executor;
    OwnedRef executor = get_module_global(Name::AgentExecutor, agent_executor);
    if (!executor) {
        // Without the class there is nothing to recognise the method by; the call itself
        // must not fail for that.
        PyErr_Clear();
        return true;
    }
    PyObject* run = interned(Name::run);
    PyTypeObject* type = Py_TYPE(agent);
    PyObject* deprecated_run =
        PyType_Check(executor.get())
            ? _PyType_Lookup(reinterpret_cast<PyTypeObject*>(executor.get()), run)
            : nullptr;
    if (!deprecated_run || _PyType_Lookup(type, run) != deprecated_run) {
        if (unsigned int tag = valid_type_version(type)) chain_run_notice.plain_type_tag = tag;
        return true;
    }
    PyObject* record = closure_cell(deprecated_run, Name::warned);
    PyObject* wrapped = record ? closure_cell(deprecated_run, Name::wrapped) : nullptr;
    if (!wrapped) return !PyErr_Occurred() && quiet.open(Notice::chain_run);
    PyObject* given = PyCell_GET(record);
    if (given == Py_True) {
        chain_run_notice.pending = false;
        return true;
    }
    if (given != Py_False || !PyCell_GET(wrapped)) return quiet.open(Notice::chain_run);
    due.wrapper = OwnedRef::from_borrowed(deprecated_run);
    due.wrapped = OwnedRef::from_borrowed(PyCell_GET(wrapped));
    return true;
}

// agent.run(query) as the plain call makes it, up to the wrapper: where the lookup finds the
// deprecation wrapper bound to the agent, the wrapped function gets the agent and the query,
// as the wrapper would pass them on.
static OwnedRef call_past_the_notice(const DueChainRun& due, PyObject* agent,
                                     PyObject* query) noexcept {
    OwnedRef bound = get_attribute(agent, Name::run);
    if (!bound) return {};
    if (PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == due.wrapper.get() &&
        PyMethod_GET_SELF(bound.get()) == agent)
        return call_with_arguments(due.wrapped.get(), agent, query);
    return call_with_arguments(bound.get(), query);
}

// Whether calling `agent` can no longer be a call that gives the notice: it was seen given,
// or the agent's type was seen to resolve `run` elsewhere.
static bool chain_run_notice_settled(PyObject* agent) noexcept {
    const ChainRunNotice& notice = chain_run_notice;
    if (!notice.pending) return true;
    unsigned int tag = valid_type_version(Py_TYPE(agent));
    return tag != 0 && tag == notice.plain_type_tag;
}

// Each read of agent_runner in run() has its cache, as in the Python it stands for; the
// agent's `run` is looked up through its own.
struct RunSites {
    InstanceAttributeSite truth_test, called;
    MethodSite agent_run;
    // The version of an agent class whose instances are true without asking and whose `run`
    // cannot give LangChain's notice: both hold while the class keeps that version.
    unsigned int settled_agent_class = 0;
};
static RunSites run_sites;

// `if self.agent_runner: ... else: print("Agent runner is not initialized.")` up to the call:
// whether there is an agent to ask, or which of the two steps failed.
enum class AgentTest { usable, none, truth_failed, print_failed };

static AgentTest test_agent(InstanceAttributeSite& truth_test, PyObject* self) noexcept {
    OwnedRef agent = truth_test.get(self, Name::agent_runner);
    if (!agent) return AgentTest::truth_failed;
    int usable = truth_of(agent.get());
    if (usable < 0) return AgentTest::truth_failed;
    if (usable) return AgentTest::usable;
    if (!print_arguments(constant(Constant::not_initialized_args))) return AgentTest::print_failed;
    return AgentTest::none;
}

// run() as written: test the agent's truth, read it again, and ask it, kept from giving
// LangChain's notice while that may be due. Every call on an interpreter with no instance layout
// compiled in (3.10) goes this way, so it is one function (flatten) as the short way is.
[[gnu::noinline, gnu::flatten]] static PyObject* run_as_written(PyObject* self,
                                                                PyObject* query) noexcept {
    RunSites& sites = run_sites;
    const TracebackSite& site = run_site;
    AgentTest usable = test_agent(sites.truth_test, self);
    if (usable == AgentTest::truth_failed) return site.fail(lines::run_truth_test);
    if (usable == AgentTest::print_failed) return site.fail(lines::run_print_not_initialized);
    if (usable == AgentTest::none) return none_result();
    OwnedRef agent = sites.called.get(self, Name::agent_runner);
    if (!agent) return site.fail(lines::run_call_agent);
    DueChainRun due;
    QuietNotice quiet;
    if (!chain_run_notice_settled(agent.get()) && !keep_chain_run_quiet(due, quiet, agent.get()))
        return site.fail(lines::run_call_agent);
    OwnedRef answer = due.wrapper ? call_past_the_notice(due, agent.get(), query)
                                  : sites.agent_run.call(agent.get(), Name::run, query);
    if (!answer) return site.fail(lines::run_call_agent);
    return answer.release();
}

// Whether `agent`'s class is one whose instances can go straight to their `run`; remembers it
// when it is.
static bool settled_agent(RunSites& sites, PyObject* agent) noexcept {
    PyTypeObject* type = Py_TYPE(agent);
    if (!type_is_true(type) || !chain_run_notice_settled(agent)) return false;
    sites.settled_agent_class = valid_type_version(type);
    return true;
}

// The short way, taken when it answers as run() as written would: the agent's truth needs no
// code, so nothing can change agent_runner between the two reads and the first read answers
// both, and LangChain's notice cannot be due, so nothing needs keeping quiet. Anything else goes
// as written. The short way is one function (flatten); the ways out of it (run() as written,
// the method site's general call, a failure's traceback entry) are out of line.
[[gnu::flatten]] PyObject* runner_run(MethodObject*, PyObject* const* values) noexcept {
    RunSites& sites = run_sites;
    PyObject* self = values[0];
    PyObject* query = values[1];
    PyObject* agent = sites.truth_test.peek(self);
    if (!agent) return run_as_written(self, query);
    if (!type_version_is(Py_TYPE(agent), sites.settled_agent_class) && !settled_agent(sites, agent))
        return run_as_written(self, query);
    OwnedRef answer = sites.agent_run.call(agent, Name::run, query);
    if (!answer) return run_site.fail(lines::run_call_agent);
    return answer.release();
}

// ---- ask() -----------------------------------------------------------------------------------

// ask() as written: test the agent's truth, read it again, and ask a copy of it for an Answer
// (answers.cpp). The copy is LangChain's own invoke, which gives no deprecation notice.
PyObject* runner_ask(MethodObject*, PyObject* const* values) noexcept {
    static InstanceAttributeSite truth_test, called;
    const TracebackSite& site = ask_site;
    PyObject* self = values[0];
    AgentTest usable = test_agent(truth_test, self);
    if (usable == AgentTest::truth_failed) return site.fail(lines::ask_truth_test);
    if (usable == AgentTest::print_failed) return site.fail(lines::ask_print_not_initialized);
    if (usable == AgentTest::none) return none_result();
    OwnedRef agent = called.get(self, Name::agent_runner);
    if (!agent) return site.fail(lines::ask_call_agent);
    OwnedRef answer = answer_question(agent.get(), values[1], values[2], values[3]);
    if (!answer) return site.fail(lines::ask_call_agent);
    return answer.release();
}

// ---- arun() and aask() ---------------------------------------------------------------------

// arun() and aask() as written: `if self.agent_runner:` await the agent's answer, else print
// the line; the await is the awaitable's (awaitables.hpp). Each method keeps its own caches.
struct AwaitedSites {
    InstanceAttributeSite truth_test, called;
};
struct AwaitedLines {
    int truth_test, print_not_initialized, call_agent;
};

// Up to the await, as far as both go alike: the agent's truth, with no agent the printed line
// and None (*returned set), else the agent read again.
static OwnedRef awaited_agent(AwaitedSites& sites, const TracebackSite& site,
                              const AwaitedLines& at, PyObject* self, bool* returned) noexcept {
    switch (test_agent(sites.truth_test, self)) {
        case AgentTest::truth_failed:
            return OwnedRef::steal(site.fail(at.truth_test));
        case AgentTest::print_failed:
            return OwnedRef::steal(site.fail(at.print_not_initialized));
        case AgentTest::none:
            *returned = true;
            return new_ref(Py_None);
        case AgentTest::usable:
            break;
    }
    OwnedRef agent = sites.called.get(self, Name::agent_runner);
    if (!agent) return OwnedRef::steal(site.fail(at.call_agent));
    return agent;
}

static AwaitedSites arun_sites;
static constexpr AwaitedLines kArunLines = {
    lines::arun_truth_test, lines::arun_print_not_initialized, lines::arun_call_agent};

// arun(query): the agent's ainvoke(query) to wait for.
static OwnedRef arun_start(PyObject* const* values, PyObject*, bool* returned) noexcept {
    OwnedRef agent = awaited_agent(arun_sites, arun_site, kArunLines, values[0], returned);
    if (!agent || *returned) return agent;
    OwnedRef waited_for = call_method(agent.get(), Name::ainvoke, values[1]);
    if (!waited_for) return OwnedRef::steal(arun_site.fail(lines::arun_call_agent));
    return waited_for;
}

// The agent's result's "output", the answer run() gives.
static OwnedRef arun_finish(PyObject* result, PyObject*) noexcept {
    OwnedRef output = OwnedRef::steal(PyObject_GetItem(result, interned(Name::output)));
    if (!output) arun_site.fail(lines::arun_call_agent);
    return output;
}

static const AwaitedBody kArunBody = {arun_start, arun_finish, &arun_site, lines::arun_call_agent};

PyObject* runner_arun(MethodObject*, PyObject* const* values) noexcept {
    OwnedRef question = new_awaited_body(kArunBody, values, 2);
    if (!question) return arun_site.fail(lines::arun_def);
    return question.release();
}

static AwaitedSites aask_sites;
static constexpr AwaitedLines kAaskLines = {
    lines::aask_truth_test, lines::aask_print_not_initialized, lines::aask_call_agent};

// aask(question, *, max_steps, time_limit): the ainvoke of ask()'s copy of the agent, its
// callbacks reporting into the question's record, to wait for.
static OwnedRef aask_start(PyObject* const* values, PyObject* record, bool* returned) noexcept {
    OwnedRef agent = awaited_agent(aask_sites, aask_site, kAaskLines, values[0], returned);
    if (!agent || *returned) return agent;
    OwnedRef waited_for =
        begin_answer(record, Name::ainvoke, agent.get(), values[1], values[2], values[3]);
    if (!waited_for) return OwnedRef::steal(aask_site.fail(lines::aask_call_agent));
    return waited_for;
}

// The Answer, as ask() makes it from the copy's result and the record.
static OwnedRef aask_finish(PyObject* result, PyObject* record) noexcept {
    OwnedRef answer = finish_answer(record, result);
    if (!answer) aask_site.fail(lines::aask_call_agent);
    return answer;
}

static const AwaitedBody kAaskBody = {aask_start, aask_finish, &aask_site, lines::aask_call_agent};

PyObject* runner_aask(MethodObject*, PyObject* const* values) noexcept {
    OwnedRef question = new_awaited_body(kAaskBody, values, 4);
    if (!question) return aask_site.fail(lines::aask_def);
    return question.release();
}

// ---- the agent_type default --------------------------------------------------------------------

OwnedRef agent_type_default() noexcept {
    static GlobalLookupCache agent_type;
    OwnedRef type = get_module_global(Name::AgentType, agent_type);
    if (!type) return {};
    return get_attribute(type.get(), Name::ZERO_SHOT_REACT_DESCRIPTION);
}

// (True, the stored default) and no keyword defaults, for __defaults__ / __kwdefaults__.
PyObject* runner_init_defaults(MethodObject* fn) noexcept {
    OwnedRef defaults = OwnedRef::steal(PyTuple_Pack(2, Py_True, method_object_stored_default(fn)));
    if (!defaults) return defaults_site.fail(lines::runner_init_def);
    OwnedRef pair = OwnedRef::steal(PyTuple_Pack(2, defaults.get(), Py_None));
    if (!pair) return defaults_site.fail(lines::runner_init_def);
    return pair.release();
}
