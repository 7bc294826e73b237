import { api, ApiError, Me, setCsrfToken } from "../api";
import { h } from "../dom";

// The log-in form; done() is called with the operator once the registry
// took the password.
export function loginPage(done: (me: Me) => void): Node {
  const name = h("input", { name: "name", autocomplete: "username", required: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "current-password", required: true });
  const problem = h("p", { class: "problem", role: "alert" });
  const submit = h("button", { type: "submit" }, "Log in");
  const form = h(
    "form",
    { class: "login" },
    h("h1", {}, "Fleet console"),
    h("label", {}, "Name", name),
    h("label", {}, "Password", password),
    submit,
    problem,
  );
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    submit.disabled = true;
    problem.textContent = "";
    try {
      const answer = await api<{ operator: Me; csrf_token: string }>("POST", "/session", {
        name: name.value,
        password: password.value,
      });
      setCsrfToken(answer.csrf_token);
      done({ ...answer.operator, csrf_token: answer.csrf_token });
    } catch (err) {
      problem.textContent = err instanceof ApiError ? err.message : String(err);
      password.value = "";
    } finally {
      submit.disabled = false;
    }
  });
  return form;
}
