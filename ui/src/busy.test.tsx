import { act, StrictMode, useContext, useState } from "react";
import { describe, expect, it } from "vitest";
import { BusyContextForTesting, BusyProvider, useBusy, useBusyHold } from "./busy";
import { render } from "./testing/render";

function Shown() {
  return <p id="busy">{String(useBusy())}</p>;
}

let setters: Record<string, (flag: boolean) => void> = {};
function Holder({ name, initial }: { name: string; initial: boolean }) {
  const [flag, setFlag] = useState(initial);
  setters[name] = setFlag;
  useBusyHold(flag);
  return null;
}

describe("busy hold", () => {
  it("is active while any holder holds, and a holder that unmounts lets go", () => {
    setters = {};
    const tree = (withB: boolean) => (
      <BusyProvider>
        <Holder name="a" initial={false} />
        {withB && <Holder name="b" initial={false} />}
        <Shown />
      </BusyProvider>
    );
    const view = render(<StrictMode>{tree(true)}</StrictMode>);
    const busy = () => view.container.querySelector("#busy")!.textContent;
    expect(busy()).toBe("false");
    act(() => setters.a(true));
    act(() => setters.b(true));
    expect(busy()).toBe("true");
    act(() => setters.a(false));
    expect(busy()).toBe("true");
    view.rerender(<StrictMode>{tree(false)}</StrictMode>);
    expect(busy()).toBe("false");
    // Taken again after being let go.
    act(() => setters.a(true));
    expect(busy()).toBe("true");
    view.unmount();
  });

  it("a hold released twice lets go of itself only", () => {
    let hold: (() => () => void) | undefined;
    function Grab() {
      hold = useContext(BusyContextForTesting)?.hold;
      return null;
    }
    const view = render(
      <BusyProvider>
        <Grab />
        <Shown />
      </BusyProvider>,
    );
    const busy = () => view.container.querySelector("#busy")!.textContent;
    let first = () => {};
    let second = () => {};
    act(() => {
      first = hold!();
      second = hold!();
    });
    act(() => {
      first();
      first();
    });
    expect(busy()).toBe("true");
    act(() => second());
    expect(busy()).toBe("false");
    view.unmount();
  });

  it("is never active outside a provider, where holding does nothing", () => {
    setters = {};
    const view = render(
      <>
        <Holder name="a" initial={true} />
        <Shown />
      </>,
    );
    expect(view.container.textContent).toBe("false");
    view.unmount();
  });
});
