// A render fault stays inside the part that made it: React unmounts the
// whole root on an uncaught one, and a single bad answer then blanked the
// window each time its session opened.
import { Component, type ReactNode } from "react";

type Props = Readonly<{
  label: string;
  fallback: () => ReactNode;
  /** a new value tries the children again (an answer still streaming) */
  retryKey?: unknown;
  children: ReactNode;
}>;

export class RenderBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error(`[render ${this.props.label}]`, error);
  }

  componentDidUpdate(previous: Props) {
    if (this.state.failed && previous.retryKey !== this.props.retryKey) this.setState({ failed: false });
  }

  render() {
    return this.state.failed ? this.props.fallback() : this.props.children;
  }
}
