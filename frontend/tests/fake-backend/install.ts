// Entry of the fake for browser tests: the test's init script sets
// window.__tolk_scenario before this runs; the test drives the fake through
// window.__tolk_fake.
import { create_fake_backend, type FakeBackend, type Scenario } from "./index";

declare global {
  interface Window {
    __tolk_scenario?: Scenario;
    __tolk_fake?: FakeBackend;
  }
}

const fake = create_fake_backend(window.__tolk_scenario ?? {});
window.__tolk_fake = fake;
window.__tolk_backend = { invoke: fake.invoke };
