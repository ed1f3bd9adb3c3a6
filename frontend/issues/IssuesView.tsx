// The issues view that fills the centre (not built yet: draws nothing).
export const IssuesView = () => null;
