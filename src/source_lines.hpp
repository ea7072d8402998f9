// Every line of the module's source file "quorvalentiscade/base.py" that a traceback entry
// carries, named once: the bodies report a failure at `lines::...`, never at a bare number.
#pragma once

// clang-format off
namespace lines {

// Load time: the constants, sys.modules, print, __version__ and __test__ report the first line.
inline constexpr int module_setup = 1;

// The imports, one statement per line.
inline constexpr int import_create_sql_agent   = 1;
inline constexpr int import_sql_toolkit        = 2;
inline constexpr int import_sql_database       = 3;
inline constexpr int import_openai             = 4;
inline constexpr int import_agent_executor     = 5;
inline constexpr int import_agent_type         = 6;
inline constexpr int import_chat_openai        = 7;
inline constexpr int import_create_engine      = 8;
inline constexpr int import_os                 = 9;
inline constexpr int import_agents_star        = 10;
inline constexpr int import_llms_openai        = 11;
inline constexpr int import_sql_database_again = 12;
inline constexpr int import_pymysql            = 13;

// ConnectionStatus, the type of the status record
inline constexpr int status_type               = 14;

// class DatabaseConnector
inline constexpr int connector_class           = 16;
inline constexpr int connector_init_def        = 17;
inline constexpr int connector_init_set_credential[] = {18, 19, 20, 21};  // user, password, host, name
inline constexpr int connector_init_set_db     = 22;
inline constexpr int connector_init_set_status = 23;
inline constexpr int connector_init_set_guard_options = 24;  // the options, checked, in one statement

inline constexpr int connect_def               = 25;
inline constexpr int connect_credential_check  = 26;
inline constexpr int connect_missing_message   = 27;
inline constexpr int connect_missing_return    = 28;
inline constexpr int connect_open              = 31;
inline constexpr int connect_set_connected     = 32;
inline constexpr int connect_success_message   = 33;
inline constexpr int connect_except            = 37;
inline constexpr int connect_handler_message   = 38;
inline constexpr int connect_return            = 40;

inline constexpr int getdbinstance_def              = 42;
inline constexpr int getdbinstance_credential_check = 43;
inline constexpr int getdbinstance_missing_message  = 44;
inline constexpr int getdbinstance_missing_return   = 45;
inline constexpr int getdbinstance_open             = 48;
inline constexpr int getdbinstance_except           = 50;
inline constexpr int getdbinstance_handler_message  = 51;
inline constexpr int getdbinstance_return           = 53;

// class AgentRunner
inline constexpr int runner_class              = 55;
inline constexpr int runner_init_def           = 56;
inline constexpr int runner_init_agent_type_default = 57;
inline constexpr int runner_init_set_argument[] = {58, 59, 60, 61};  // llm, toolkit, verbose, agent_type
inline constexpr int runner_init_set_agent_runner = 62;
inline constexpr int runner_init_set_error     = 63;
inline constexpr int runner_init_create_agent  = 67;
inline constexpr int runner_init_read_keyword[] = {68, 69, 70, 71};  // llm, toolkit, verbose, agent_type
inline constexpr int runner_init_none_test     = 75;
inline constexpr int runner_init_print_agent   = 76;
inline constexpr int runner_init_print_init_error = 78;
inline constexpr int runner_init_except        = 79;
inline constexpr int runner_init_store_error   = 80;
inline constexpr int runner_init_print_error   = 81;

inline constexpr int run_def                   = 83;
inline constexpr int run_truth_test            = 84;
inline constexpr int run_call_agent            = 85;
inline constexpr int run_print_not_initialized = 87;

inline constexpr int ask_def                   = 89;
inline constexpr int ask_truth_test            = 90;
inline constexpr int ask_call_agent            = 91;  // the limits checked, the agent asked
inline constexpr int ask_print_not_initialized = 93;

inline constexpr int arun_def                   = 95;
inline constexpr int arun_truth_test            = 96;
inline constexpr int arun_call_agent            = 97;  // the agent's ainvoke, awaited, its output
inline constexpr int arun_print_not_initialized = 99;

inline constexpr int aask_def                   = 101;
inline constexpr int aask_truth_test            = 102;
inline constexpr int aask_call_agent            = 103;  // ask()'s copy of the agent, its ainvoke awaited
inline constexpr int aask_print_not_initialized = 105;

}  // namespace lines
// clang-format on
