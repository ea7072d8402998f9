// The signatures and rows the module body makes DatabaseConnector and AgentRunner from: one
// row per method, its binding facts, its code-object facts and its defaults.
#include "class_rows.hpp"

#include <iterator>

#include "module_body.hpp"
#include "source_lines.hpp"

namespace {

using Default = DefaultKind;

// Each array lists a method's parameters, then its other locals: the signature binds the
// first ones, the code object names them all.
constexpr Name kConnectorInitLocals[] = {
    Name::self,      Name::db_user,           Name::db_password, Name::db_host, Name::db_name,
    Name::read_only, Name::statement_timeout, Name::tls,         Name::max_rows};
constexpr Name kConnectorMethodLocals[] = {Name::self, Name::e};
constexpr Name kRunnerInitLocals[] = {Name::self,    Name::llm,        Name::toolkit,
                                      Name::verbose, Name::agent_type, Name::e};
constexpr Name kRunLocals[] = {Name::self, Name::query};
constexpr Name kAskLocals[] = {Name::self, Name::question, Name::max_steps, Name::time_limit};

constexpr Default kConnectorInitDefaults[] = {Default::required, Default::none_object,
                                              Default::none_object, Default::none_object,
                                              Default::none_object};
constexpr Default kConnectorInitKeywordOnly[] = {Default::false_object, Default::none_object,
                                                 Default::none_object, Default::none_object};
constexpr Default kSelfOnly[] = {Default::required};
constexpr Default kRunnerInitDefaults[] = {Default::required, Default::required, Default::required,
                                           Default::true_object, Default::stored_default};
constexpr Default kRunDefaults[] = {Default::required, Default::required};
constexpr Default kAskKeywordOnly[] = {Default::none_object, Default::none_object};

// A signature whose positional parameters are the first `std::size(defaults)` names of
// `locals`; the required ones are those before the first with a default.
template <size_t Locals, size_t Parameters>
constexpr MethodSignature signature(Name name, const Name (&locals)[Locals],
                                    const Default (&defaults)[Parameters], int def_line,
                                    const TracebackSite& site, MethodBody body) noexcept {
    static_assert(Parameters <= Locals && Parameters <= kMaxParameters);
    int required = 0;
    while (required < int(Parameters) && defaults[required] == Default::required) ++required;
    MethodSignature s{};
    s.name = name;
    s.parameters = locals;
    s.required = required;
    s.maximum = int(Parameters);
    s.defaults = defaults;
    s.def_line = def_line;
    s.site = &site;
    s.body = body;
    return s;
}

// The positional parameters and defaults of `positional`, then the keyword-only parameters
// that follow them in `locals`, with their defaults; all of them in one defaults array.
template <size_t Locals, size_t Positional, size_t KeywordOnly>
struct KeywordOnlySignature {
    Default defaults[Positional + KeywordOnly] = {};
    MethodSignature signature{};

    constexpr KeywordOnlySignature(Name name, const Name (&locals)[Locals],
                                   const Default (&positional)[Positional],
                                   const Default (&keyword_only)[KeywordOnly], int def_line,
                                   const TracebackSite& site, MethodBody body) noexcept {
        static_assert(Positional + KeywordOnly <= Locals &&
                      Positional + KeywordOnly <= kMaxParameters);
        for (size_t i = 0; i < Positional; ++i) defaults[i] = positional[i];
        for (size_t i = 0; i < KeywordOnly; ++i) defaults[Positional + i] = keyword_only[i];
        signature = ::signature(name, locals, positional, def_line, site, body);
        signature.keyword_only = int(KeywordOnly);
        signature.defaults = defaults;
    }
};

constexpr KeywordOnlySignature kConnectorInit(Name::dunder_init, kConnectorInitLocals,
                                              kConnectorInitDefaults, kConnectorInitKeywordOnly,
                                              lines::connector_init_def, connector_init_site,
                                              connector_init);
constexpr const MethodSignature& kConnectorInitSignature = kConnectorInit.signature;
constexpr MethodSignature kConnectSignature =
    signature(Name::connect, kConnectorMethodLocals, kSelfOnly, lines::connect_def, connect_site,
              connector_connect);
constexpr MethodSignature kGetdbinstanceSignature =
    signature(Name::getdbinstance, kConnectorMethodLocals, kSelfOnly, lines::getdbinstance_def,
              getdbinstance_site, connector_getdbinstance);
constexpr MethodSignature kRunnerInitSignature =
    signature(Name::dunder_init, kRunnerInitLocals, kRunnerInitDefaults, lines::runner_init_def,
              runner_init_site, runner_init);
constexpr MethodSignature kRunSignature =
    signature(Name::run, kRunLocals, kRunDefaults, lines::run_def, run_site, runner_run);
constexpr MethodSignature kArunSignature =
    signature(Name::arun, kRunLocals, kRunDefaults, lines::arun_def, arun_site, runner_arun);
constexpr KeywordOnlySignature kAsk(Name::ask, kAskLocals, kRunDefaults, kAskKeywordOnly,
                                    lines::ask_def, ask_site, runner_ask);
constexpr const MethodSignature& kAskSignature = kAsk.signature;
constexpr KeywordOnlySignature kAask(Name::aask, kAskLocals, kRunDefaults, kAskKeywordOnly,
                                     lines::aask_def, aask_site, runner_aask);
constexpr const MethodSignature& kAaskSignature = kAask.signature;

const StoredDefault kAgentTypeDefault = {agent_type_default, lines::runner_init_agent_type_default,
                                         runner_init_defaults};

// clang-format off
const MethodRow kConnectorMethods[] = {
    // signature                qualified name             docstring                 local count                             locals tuple                       code object                    None defaults                      stored default  awaitable
    {&kConnectorInitSignature, Name::qual_connector_init, Name::doc_connector_init, int(std::size(kConnectorInitLocals)),   Constant::connector_init_locals,   Constant::connector_init_code, Constant::connector_init_defaults, nullptr,        false},
    {&kConnectSignature,       Name::qual_connect,        Name::doc_connect,        int(std::size(kConnectorMethodLocals)), Constant::connector_method_locals, Constant::connect_code,        std::nullopt,                      nullptr,        false},
    {&kGetdbinstanceSignature, Name::qual_getdbinstance,  Name::doc_getdbinstance,  int(std::size(kConnectorMethodLocals)), Constant::connector_method_locals, Constant::getdbinstance_code,  std::nullopt,                      nullptr,        false},
};

const MethodRow kRunnerMethods[] = {
    // signature             qualified name          docstring              local count                         locals tuple                   code object                 None defaults  stored default      awaitable
    {&kRunnerInitSignature, Name::qual_runner_init, Name::doc_runner_init, int(std::size(kRunnerInitLocals)), Constant::runner_init_locals, Constant::runner_init_code, std::nullopt,  &kAgentTypeDefault, false},
    {&kRunSignature,        Name::qual_run,         Name::doc_run,         int(std::size(kRunLocals)),        Constant::run_locals,         Constant::run_code,         std::nullopt,  nullptr,            false},
    {&kAskSignature,        Name::qual_ask,         Name::doc_ask,         int(std::size(kAskLocals)),        Constant::ask_locals,         Constant::ask_code,         std::nullopt,  nullptr,            false},
    {&kArunSignature,       Name::qual_arun,        Name::doc_arun,        int(std::size(kRunLocals)),        Constant::run_locals,         Constant::arun_code,        std::nullopt,  nullptr,            true},
    {&kAaskSignature,       Name::qual_aask,        Name::doc_aask,        int(std::size(kAskLocals)),        Constant::ask_locals,         Constant::aask_code,        std::nullopt,  nullptr,            true},
};
// clang-format on

}  // namespace

// clang-format off
const ClassRow kModuleClasses[kModuleClassCount] = {
    // name                    docstring            class line              methods            method count
    {Name::DatabaseConnector, Name::doc_connector, lines::connector_class, kConnectorMethods, std::size(kConnectorMethods)},
    {Name::AgentRunner,       Name::doc_runner,    lines::runner_class,    kRunnerMethods,    std::size(kRunnerMethods)},
};

const TextTupleRow kArgumentTuples[kArgumentTupleCount] = {
    // constant                       text
    {Constant::init_error_args,      Name::text_init_error},
    {Constant::not_initialized_args, Name::text_not_initialized},
};
// clang-format on
