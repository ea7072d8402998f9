"""A scripted stand-in for a language model, for the tests and the demo.

No model service is reachable here, so the SQL agent is driven by `ScriptedModel`, a LangChain
`LLM` that plays a fixed ReAct script instead of generating text. The agent itself is real:
LangChain's own prompt, output parser, agent loop and SQL tools, against a real database.

Each step of the script answers one call of the model:

- `Action(tool, tool_input)` asks the agent to run a tool. The response ends right after the
  "Action Input:" value, as the agent's output parser needs.
- `Malformed(text)` answers with text that follows neither form, as a model sometimes does: the
  agent's output parser cannot read it.
- `FinalAnswer(template)` ends the run. The template is filled from the last observation the
  agent put into the prompt: `{observation}` is that text as given, `{value}` the single value
  when the observation is a one-row, one-column result such as "[(4,)]". So an answer like
  "There are {value} customers." can only be right if the agent really ran the query.

`ScriptedChatModel` plays the same steps as a chat model that calls tools, for the agent types
that call tools rather than write ReAct text.

The model only answers the agent's own prompt (recognised by its "Question:" line and
tool-use instructions); any other prompt, such as the one the toolkit's query-checker tool
sends, is refused with an error, so a script can't silently fall out of step.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Any

from langchain_core.callbacks import CallbackManagerForLLMRun
from langchain_core.language_models.chat_models import BaseChatModel
from langchain_core.language_models.llms import LLM
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.utils.function_calling import convert_to_openai_tool
from pydantic import Field

NOTICE = "the language model is scripted: its replies follow a fixed script; no model service is used"

# The scratchpad the agent appends to its prompt after each tool run:
# "<the model's response>\nObservation: <tool output>\nThought: ".
_OBSERVATION = re.compile(r"\nObservation: (.*?)\nThought: ", re.DOTALL)
_SINGLE_VALUE = re.compile(r"\[\((.*?),\)\]")


@dataclass(frozen=True)
class Action:
    tool: str
    tool_input: str
    thought: str = "I should use a tool."

    def render(self, observations: list[str]) -> str:
        return f"{self.thought}\nAction: {self.tool}\nAction Input: {self.tool_input}"


@dataclass(frozen=True)
class Malformed:
    text: str = "I think the customers table holds the answer."

    def render(self, observations: list[str]) -> str:
        return self.text


@dataclass(frozen=True)
class FinalAnswer:
    template: str
    thought: str = "I now know the final answer."

    def render(self, observations: list[str]) -> str:
        observation = observations[-1] if observations else ""
        single = _SINGLE_VALUE.fullmatch(observation.strip())
        value = single.group(1).strip("'\"") if single else observation
        answer = self.template.format(observation=observation, value=value)
        return f"{self.thought}\nFinal Answer: {answer}"


class ScriptedModel(LLM):
    """Plays `script` one step per call and records what the agent showed it."""

    script: list[Any]
    # What each call saw: the full prompt and the observations in its scratchpad.
    prompts: list[str] = Field(default_factory=list)
    observations: list[list[str]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted"

    @property
    def steps_played(self) -> int:
        return len(self.prompts)

    def _call(
        self,
        prompt: str,
        stop: list[str] | None = None,
        run_manager: CallbackManagerForLLMRun | None = None,
        **kwargs: Any,
    ) -> str:
        question = prompt.rfind("\nQuestion: ")
        if question < 0 or "\nAction Input: " not in prompt:
            raise RuntimeError(f"scripted model: not an agent prompt: {prompt[:200]!r}")
        if len(self.prompts) >= len(self.script):
            raise RuntimeError(f"scripted model: script of {len(self.script)} steps exhausted")
        seen = _OBSERVATION.findall(prompt[question:])
        step = self.script[len(self.prompts)]
        self.prompts.append(prompt)
        self.observations.append(seen)
        return step.render(seen)


def count_customers_script() -> list[Any]:
    """List the tables, count the customers, answer with the count the query returned."""
    return [
        Action("sql_db_list_tables", "", "I should look at the tables in the database."),
        Action("sql_db_query", "SELECT COUNT(*) FROM customers",
               "The customers table has them; I should count its rows."),
        FinalAnswer("There are {value} customers."),
    ]


# ---- tool calling ------------------------------------------------------------------------------

# The argument each SQL tool takes, as its schema names it.
_TOOL_ARGUMENT = {"sql_db_query": "query", "sql_db_schema": "table_names",
                  "sql_db_list_tables": "tool_input", "sql_db_query_checker": "query"}


class ScriptedChatModel(BaseChatModel):
    """Plays the same script as a chat model that calls tools, for the tool-calling agent types
    ("openai-tools", "tool-calling"): an `Action` becomes one tool call, a `FinalAnswer` a plain
    reply, and a `Malformed` step a tool call whose arguments are not JSON. What each call saw:
    the observations are the tool results in its messages."""

    script: list[Any]
    observations: list[list[str]] = Field(default_factory=list)
    tools_bound: list[list[str]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted-chat"

    @property
    def steps_played(self) -> int:
        return len(self.observations)

    def bind_tools(self, tools: Any, **kwargs: Any) -> Any:
        return self.bind(tools=[convert_to_openai_tool(t) for t in tools], **kwargs)

    def _generate(self, messages: list[BaseMessage], stop: list[str] | None = None,
                  run_manager: CallbackManagerForLLMRun | None = None,
                  **kwargs: Any) -> ChatResult:
        if len(self.observations) >= len(self.script):
            raise RuntimeError(f"scripted model: script of {len(self.script)} steps exhausted")
        step = self.script[len(self.observations)]
        seen = [str(m.content) for m in messages if isinstance(m, ToolMessage)]
        self.observations.append(seen)
        self.tools_bound.append([t["function"]["name"] for t in kwargs.get("tools", [])])
        call_id = f"call_{len(self.observations)}"
        if isinstance(step, Action):
            arguments = {_TOOL_ARGUMENT[step.tool]: step.tool_input}
            message = AIMessage(content="", tool_calls=[
                {"name": step.tool, "args": arguments, "id": call_id, "type": "tool_call"}])
        elif isinstance(step, Malformed):
            raw = {"id": call_id, "type": "function",
                   "function": {"name": "sql_db_query", "arguments": "{" + step.text}}
            message = AIMessage(content="", additional_kwargs={"tool_calls": [raw]})
        else:
            message = AIMessage(content=step.render(seen).split("Final Answer: ", 1)[1])
        return ChatResult(generations=[ChatGeneration(message=message)])
