// The anonymiser and the purge of deleted histories.
#include "internal/assistant/assistant.hpp"
#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/chat/chat.hpp"

namespace tesk::chat {

// The system prompt of the anonymiser. It is a static constexpr literal, so the returned view
// stays valid for the whole program. In Spanish, it asks for four lists (requests, unanswered,
// problems, feedback) in short, general terms. It forbids identifying details and tells the model
// not to rebuild placeholders that were already removed.
std::string_view anonymizerInstructions() {
  static constexpr std::string_view kInstructions =
      "Sos un analista del equipo de Orvalia, que hace un asistente de facturación electrónica para empresas "
      "uruguayas. Te pasamos una conversación que la persona borró de su historial, con las dudas que el asistente "
      "registró y los 👎 que la persona dio. Antes de borrar la conversación para siempre, Orvalia guarda un "
      "registro anónimo de lo que sirve para mejorar el servicio.\n"
      "\n"
      "Escribí ese registro en español, con frases cortas y generales:\n"
      "- requests: qué pidió la persona, en términos generales, como \"una e-Factura en dólares a una empresa\" o "
      "\"saber cuánto IVA debe el mes\".\n"
      "- unanswered: qué no supo responder el asistente, o qué respondió sin certeza.\n"
      "- problems: qué salió mal, como una herramienta que falló, un malentendido o una respuesta que la persona "
      "tuvo que corregir.\n"
      "- feedback: qué dicen los comentarios de los 👎, con otras palabras.\n"
      "\n"
      "Nunca escribas nombres de personas ni de empresas, RUC, cédulas ni otros documentos, direcciones, correos "
      "electrónicos, teléfonos, montos exactos, números de comprobantes ni fechas exactas. Lo que en la "
      "conversación aparece como \"[dato]\", \"[número]\" o \"[correo]\" ya se quitó: no lo reconstruyas. Si una "
      "lista no tiene nada, dejala vacía.";
  return kInstructions;
}

namespace {

// The JSON kept as a record's body: the record's four lists, then the
// history's tool tallies.
std::string recordBody(const assistant::Record& record, const std::vector<assistant::ToolUse>& tools) {
  // Encode gives the record's object, and "tools" is added to it as an array with one encoded
  // entry per ToolUse, in the order the transcript gave them.
  base::json::Value body = base::record::Encode(record);
  base::json::Value list = base::json::Value::Array();
  for (const assistant::ToolUse& t : tools) list.Push(base::record::Encode(t));
  body.Add("tools", std::move(list));
  return base::json::Dump(body);
}

// `at` + `d`, or the last instant there is when that is past it.
base::Time later(base::Time at, base::Duration d) {
  int64_t sum = 0;
  // Adds the raw tick counts with an overflow check. For example, with max_delay at Duration::max
  // the sum overflows, so the deadline becomes Time::max and is never reached. Without the check
  // it would wrap to a past instant, and the deletion would be wiped at once without a record.
  if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &sum)) return base::Time::max();
  return base::Time(base::Duration(sum));
}

}  // namespace

// Each message gives its content to SensitiveStrings and a (kind, content) pair to the transcript.
// The transcript, the doubts, the feedback and the sensitive strings go to the model as one user
// message, constrained by the record schema. The answer's text is parsed against the same
// sensitive strings.
base::Result<chatlog::Record> anonymize(const base::Context& ctx, const Model& model, const chatlog::Deletion& d) {
  std::vector<std::string> contents;
  std::vector<assistant::TranscriptMessage> messages;
  for (const chatlog::Message& m : d.Messages) {
    contents.push_back(m.Content);
    messages.push_back({m.Kind, m.Content});
  }
  // This one list reaches both AnonymizerInput and ParseRecord, so the model's input and the check
  // of its answer work from the same set of strings.
  const std::vector<std::string> known = assistant::SensitiveStrings(contents);
  const assistant::TranscriptResult transcript = assistant::Transcript(messages);
  MessageParams params{
      .Model = std::string(AnonymizerModel),
      .MaxTokens = anonymizerMaxTokens,
      .System = {std::string(anonymizerInstructions())},
      .Messages = {{"user", {assistant::AnonymizerInput(transcript.text, d.Doubts, d.Feedback, known)}}},
      .Effort = "low",
      .Schema = assistant::RecordSchema(),
  };
  auto answer = Collect(ctx, model, params);
  if (!answer) return base::Fail(base::Errorf("the model failed: %w", answer.error()));
  // Any stop reason other than end_turn fails, including a cut at MaxTokens, so a partial JSON
  // answer never becomes a record.
  if (answer->StopReason != "end_turn") {
    return base::Fail(base::Errorf("the model stopped with %s", answer->StopReason));
  }
  auto record = assistant::ParseRecord(answer->Text(), known);
  if (!record) return base::Fail(record.error());
  return chatlog::Record{
      .Environment = d.Environment,
      .PromptVersion = d.PromptVersion,
      .Model = std::string(AnonymizerModel),
      .Messages = static_cast<int64_t>(d.Messages.size()),
      .Body = recordBody(*record, transcript.tools),
  };
}

base::Status Purge(const base::Context& ctx, const chatlog::DB& db, const Model* model, base::Time now,
                   base::Duration max_delay, Purged& out) {
  // Reset first, so a caller that reuses `out` sees only this run's deletions.
  out = Purged{};
  // Zero or a negative delay means the default.
  if (max_delay <= base::Duration::zero()) max_delay = DefaultMaxDelay;
  auto pending = db.PendingDeletions(ctx);
  if (!pending) return base::Fail(pending.error());
  std::optional<base::Error> failed;
  for (const chatlog::Deletion& d : *pending) {
    std::optional<chatlog::Record> record;
    // NoKeyReason is the reason kept when no model is given; a failed anonymisation replaces it
    // with its error message.
    std::string reason(NoKeyReason);
    if (model) {
      auto r = anonymize(ctx, *model, d);
      if (r) {
        record = std::move(*r);
      } else {
        reason = r.error().message();
      }
    }
    // Example: requested at T with a max_delay of 72h. At T+10h, with no record, the deletion is
    // listed as waiting until T+72h. From T+72h on, it is wiped without a record. Until then,
    // every run with a model tries the anonymiser again.
    const base::Time deadline = later(d.RequestedAt, max_delay);
    if (!record && now < deadline) {
      out.Waiting.push_back({.Deletion = d.ID, .WipeBy = calendar::Instant(deadline), .Reason = std::move(reason)});
      continue;
    }
    // A failed wipe stops the loop, and the remaining deletions stay pending for the next run.
    // Those already wiped stay listed in `out`, and the checkpoint below still runs.
    if (auto st = db.Wipe(ctx, d.ID, record, now); !st) {
      failed = st.error();
      break;
    }
    (record ? out.Recorded : out.Unrecorded).push_back(d.ID);
  }
  // The wiped content is gone from the file's pages; the log still holds
  // the older pages until they are copied back and the log emptied. Every
  // run does it, so that what an earlier run could not flush goes now.
  if (auto st = db.Checkpoint(ctx); !st) {
    // If only the checkpoint fails, its own status is returned; if the wipe failed too, both
    // errors are wrapped into one.
    if (!failed) return st;
    return base::Fail(base::Errorf("%w\n%w", *failed, st.error()));
  }
  if (failed) return base::Fail(*failed);
  return base::Ok();
}

}  // namespace tesk::chat
