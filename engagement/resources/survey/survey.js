// The survey page. The native screen calls Survey.newSurvey(data) with the survey's
// description, an object (or its JSON text):
//   { "surveyId": 7, "title": "...", "question": "...",
//     "answers": ["...", "...", "..."], "mail": "readers@example.com" }
// and the page posts the reader's choice to the "SurveyNative" handler:
//   an answer        submitSurvey {survey: JSON text of {"id", "answer"}}
//   Later            cancelSurvey {surveyId, reason: "later"}
//   close            cancelSurvey {surveyId, reason: String(undefined)}
//   Rate the app     rateApp
//   Write to us      email {To, Subject}
var Survey = (function () {
  var current = null;

  function post(message, payload) {
    var body = { message: message };
    if (payload !== undefined) body.payload = payload;
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.SurveyNative) handlers.SurveyNative.postMessage(body);
  }

  function text(value) {
    return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
  }

  function answerText(answer) {
    if (answer && typeof answer === "object") return text(answer.text !== undefined ? answer.text : answer.answer);
    return text(answer);
  }

  function surveyId() {
    var id = current && (current.surveyId !== undefined ? current.surveyId : current.id);
    return typeof id === "number" && isFinite(id) ? Math.trunc(id) : 0;
  }

  function cancel(reason) {
    post("cancelSurvey", { surveyId: surveyId(), reason: String(reason) });
  }

  function draw() {
    document.getElementById("title").textContent = text(current.title);
    document.getElementById("question").textContent = text(current.question);
    var list = document.getElementById("answers");
    list.textContent = "";
    var answers = Array.isArray(current.answers) ? current.answers.slice(0, 3) : [];
    answers.forEach(function (answer) {
      var button = document.createElement("button");
      button.type = "button";
      button.textContent = answerText(answer);
      button.addEventListener("click", function () {
        post("submitSurvey", { survey: JSON.stringify({ id: surveyId(), answer: answerText(answer) }) });
      });
      list.appendChild(button);
    });
    document.getElementById("survey").className = "ready";
  }

  function wire() {
    document.getElementById("later").addEventListener("click", function () { cancel("later"); });
    document.getElementById("close").addEventListener("click", function () { cancel(undefined); });
    document.getElementById("rate").addEventListener("click", function () { post("rateApp"); });
    document.getElementById("write").addEventListener("click", function () {
      post("email", { To: text(current && (current.mail || current.email)), Subject: "Reader survey: " + text(current && current.title) });
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire);
  else wire();

  return {
    newSurvey: function (data) {
      if (typeof data === "string") {
        try { data = JSON.parse(data); } catch (e) { data = {}; }
      }
      current = data && typeof data === "object" ? data : {};
      draw();
    }
  };
})();
